// The FLI player and its decoders, with any file.
//
// Properties, for every input:
// - the player never takes more bytes from the file than it has (its reader
//   ends the animation instead of decoding past the end);
// - the file is closed whether the player returns or ends the process;
// - a file shorter than its header, or with any magic but AF11h, ends the
//   process before the display is touched;
// - otherwise the display is left in mode 13h;
// - the screen the player leaves is the picture the authoring kit's reader
//   gives for the last counted frame it reads (the kit and the show read a
//   damaged file by the same rules, the size-field fallback included);
// - the same file played again gives the same display (no state leaks from
//   one call into the next).
// The player opens the input by name as the show opens its files, and the
// platform's file layer serves that one name from the input's bytes, as a
// stream in memory that reads and seeks as a regular file does (and tells
// when it is closed). The display every play starts from is taken once;
// each play's outcome is compared with the device as it stands, so that
// only the first play of an FLI is copied.
#include <cstdio>
#include <cstring>

#include "animation.h"
#include "formats/fli.h"
#include "formats/fli_reader.h"
#include "fuzz_common.h"
#include "platform/file.h"
#include "testkit/memory_files.h"

using namespace vemo::fuzz;

namespace {

// The player opens the input by this name, and the platform's file layer
// serves it from the fuzzer's own bytes: no file is written, and nothing is
// left behind however the harness ends (a finding aborts it).
constexpr const char* kInputName = "vemo-fuzz-fli-input";

// The display every play starts from (fresh_display always gives the same
// one), and the display the first play left. Snapshots live in static
// storage: 64 KB each.
DisplaySnapshot g_before;
DisplaySnapshot g_first;

// Plays the input once from a fresh display; true if the process was ended.
bool play(size_t size) {
  fresh_display();
  bool ended = false;
  try {
    play_animation(1, kInputName);
  } catch (const Ended& e) {
    VEMO_FUZZ_CHECK(e.status == 0);
    ended = true;
  }
  VEMO_FUZZ_CHECK(animation_stream == nullptr);
  VEMO_FUZZ_CHECK(vemo::platform::memory_streams_open() == 0);
  VEMO_FUZZ_CHECK(fli_read_offset() <= size);
  return ended;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  fresh_display();
  g_before.take();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vemo::platform::serve_from_memory(kInputName, data, size);

  const bool first_ended = play(size);
  const bool is_fli = size >= 128 && data[4] == 0x11 && data[5] == 0xAF;
  // Compared with the device as it stands, where a copy would be the same.
  if (!is_fli) {
    VEMO_FUZZ_CHECK(first_ended);
    VEMO_FUZZ_CHECK(g_before.shown());
  } else {
    VEMO_FUZZ_CHECK(vemo::platform::device()->mode == kMode13h);
    const vemo::kit::FliFile kit = vemo::kit::read_fli({data, size}, true);
    size_t counted = 0;
    for (const vemo::kit::FliFrame& r : kit.records) counted += !r.ring;
    if (counted > 0) {
      const uint8_t* kit_picture = kit.decoded[counted - 1].pixels.data();
      VEMO_FUZZ_CHECK(std::memcmp(vemo::platform::device()->screen, kit_picture, 64000) == 0);
    }
    g_first.take();
  }
  const DisplaySnapshot& first = is_fli ? g_first : g_before;
  // A second play of the same bytes ends the same way and draws the same.
  const bool second_ended = play(size);
  VEMO_FUZZ_CHECK(second_ended == first_ended);
  VEMO_FUZZ_CHECK(first.shown());

  vemo::platform::serve_from_memory(nullptr, nullptr, 0);
  return 0;
}
