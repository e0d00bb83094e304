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

// The picture and palette every run starts from, made once.
struct StartPicture {
  uint8_t screen[65536];
  uint8_t palette[768];
  StartPicture() {
    for (uint32_t i = 0; i < 65536; ++i) screen[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    for (uint32_t i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>((i * 7) & 63);
  }
};

// A fresh device in mode 13h with a recognisable picture and palette, as a
// show has on the screen before a file is read.
// The device is made once (a reset clears its whole frame ring, a megabyte);
// each run starts from the display state alone, set as a new one has it.
inline vemo::platform::DeviceState* fresh_display() {
  static const StartPicture start;
  static vemo::platform::DeviceState* const d = vemo::platform::use_local_device();
  d->dac_index = 0;
  d->dac_component = 0;
  d->cost_count = 0;
  d->tick = 0;
  enter_graphics_mode();
  std::memcpy(d->screen, start.screen, sizeof start.screen);
  std::memcpy(d->palette, start.palette, sizeof start.palette);
  return d;
}

// The display as it stands, copied into fixed storage (no allocation) and
// compared with memcmp.
struct DisplaySnapshot {
  uint8_t screen[65536];
  uint8_t palette[768];
  uint8_t mode, bios_mode;
  uint64_t tick;
  void take() {
    const vemo::platform::DeviceState* d = vemo::platform::device();
    std::memcpy(screen, d->screen, sizeof screen);
    std::memcpy(palette, d->palette, sizeof palette);
    mode = d->mode;
    bios_mode = d->bios_mode;
    tick = d->tick;
  }
  bool operator==(const DisplaySnapshot& o) const {
    return mode == o.mode && bios_mode == o.bios_mode && tick == o.tick &&
           std::memcmp(screen, o.screen, sizeof screen) == 0 && std::memcmp(palette, o.palette, sizeof palette) == 0;
  }
  // Whether the display as it stands is this one (as a snapshot taken now
  // would compare equal, without taking one).
  bool shown() const {
    const vemo::platform::DeviceState* d = vemo::platform::device();
    return mode == d->mode && bios_mode == d->bios_mode && tick == d->tick &&
           std::memcmp(screen, d->screen, sizeof screen) == 0 && std::memcmp(palette, d->palette, sizeof palette) == 0;
  }
};

// True when n bytes from p are all v.
inline bool all_bytes(const uint8_t* p, size_t n, uint8_t v) {
  return n == 0 || (p[0] == v && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace vemo::fuzz
