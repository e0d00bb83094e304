// The FLI player and its decoders, with any file.
//
// Properties, for every input:
// - the player never takes more bytes from the file than it has (its reader
//   ends the animation instead of decoding past the end);
// - the file is closed whether the player returns or ends the process;
// - a file shorter than its header, or with any magic but AF11h, ends the
//   process before the display is touched;
// - otherwise the display is left in mode 13h;
// - the same file played again gives the same display (no state leaks from
//   one call into the next).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "formats/fli.h"
#include "formats/fli_reader.h"
#include "fuzz_common.h"

using namespace vemo::fuzz;

namespace {

// The input, as a file in memory that the player opens by name. It has no
// directory entry, so nothing is left behind however the harness ends (a
// finding aborts it).
int g_fd = -1;
std::string g_path;

struct Result {
  bool ended;
  DisplaySnapshot display;
};

// Snapshots live in static storage: 64 KB each, taken once per play.
DisplaySnapshot g_before;
Result g_first, g_second;

void play(size_t size, Result& r) {
  fresh_display();
  r.ended = false;
  try {
    play_animation(1, g_path.c_str());
  } catch (const Ended& e) {
    VEMO_FUZZ_CHECK(e.status == 0);
    r.ended = true;
  }
  VEMO_FUZZ_CHECK(animation_stream == nullptr);
  VEMO_FUZZ_CHECK(fli_read_offset() <= size);
  r.display.take();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  if (g_fd >= 0) return 0;  // the replay test initialises once per saved-input set
  g_fd = memfd_create("vemo-fuzz-fli", MFD_CLOEXEC);
  if (g_fd < 0) {
    std::perror("fuzz_fli: memfd_create");
    std::abort();
  }
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_fd, 0) != 0) std::abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }

  fresh_display();
  g_before.take();
  play(size, g_first);
  bool is_fli = size >= 128 && data[4] == 0x11 && data[5] == 0xAF;
  if (!is_fli) {
    VEMO_FUZZ_CHECK(g_first.ended);
    VEMO_FUZZ_CHECK(g_first.display == g_before);
  } else {
    VEMO_FUZZ_CHECK(g_first.display.mode == kMode13h);
  }
  play(size, g_second);
  VEMO_FUZZ_CHECK(g_second.ended == g_first.ended);
  VEMO_FUZZ_CHECK(g_second.display == g_first.display);
  return 0;
}
