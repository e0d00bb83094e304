// What every fuzzing harness shares: a process end that is a normal outcome,
// a fresh display, and a property check that reports as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/vga.h"
#include "platform/device.h"
#include "platform/process.h"

namespace vemo::fuzz {

// Thrown by end_process: the rules ended the process with this status.
struct Ended {
  int status;
};

[[noreturn]] inline void throw_ended(int status) { throw Ended{status}; }

// Once per process: ending the process throws Ended, and when fuzzing the
// show's messages go to /dev/null (the harness runs millions of inputs).
inline void init_harness() {
#ifndef VEMO_FUZZ_REPLAY
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
#endif
  vemo::platform::set_exit_handler(throw_ended);
}

// A property that failed: libFuzzer records the input as a crash.
#define VEMO_FUZZ_CHECK(cond)                                                        \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// A fresh device in mode 13h with a recognisable picture and palette, as a
// show has on the screen before a file is read.
inline vemo::platform::DeviceState* fresh_display() {
  vemo::platform::DeviceState* d = vemo::platform::use_local_device();
  enter_graphics_mode();
  for (uint32_t i = 0; i < 65536; ++i) d->screen[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  for (uint32_t i = 0; i < 768; ++i) d->palette[i] = static_cast<uint8_t>((i * 7) & 63);
  return d;
}

struct DisplaySnapshot {
  std::vector<uint8_t> screen, palette;
  uint8_t mode, bios_mode;
  uint64_t tick;
  static DisplaySnapshot take() {
    const vemo::platform::DeviceState* d = vemo::platform::device();
    return {std::vector<uint8_t>(d->screen, d->screen + 65536), std::vector<uint8_t>(d->palette, d->palette + 768),
            d->mode, d->bios_mode, d->tick};
  }
  bool operator==(const DisplaySnapshot& o) const {
    return screen == o.screen && palette == o.palette && mode == o.mode && bios_mode == o.bios_mode &&
           tick == o.tick;
  }
};

}  // namespace vemo::fuzz
