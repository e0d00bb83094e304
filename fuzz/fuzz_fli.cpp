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
#include <unistd.h>

#include <string>

#include "formats/fli.h"
#include "formats/fli_reader.h"
#include "fuzz_common.h"

using namespace vemo::fuzz;

namespace {

std::string g_dir, g_path;

void remove_file() {
  std::remove(g_path.c_str());
  rmdir(g_dir.c_str());
}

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
  if (!g_dir.empty()) return 0;  // the replay test initialises once per saved-input set
  // The player opens its file by name, so each input is written to a file:
  // in memory (/dev/shm) where there is such a file system, since a disk's
  // file system writes a file rewritten in place out to the disk.
  std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm/vemo-fuzz-fli-XXXXXX" : "/tmp/vemo-fuzz-fli-XXXXXX";
  if (!mkdtemp(dir.data())) std::abort();
  g_dir = dir;
  g_path = g_dir + "/anim.fli";
  std::atexit(remove_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(g_path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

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
