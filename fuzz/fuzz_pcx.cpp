// The PCX loader, with any file, into both destinations.
//
// Properties, for every input:
// - a picture that is not 320x200 ends the process in text mode, from
//   either destination alike;
// - otherwise Screen (after show_picture) and the back buffer (after
//   load_picture) hold the same 64000 pixels, and the palette is the same;
// - load_picture leaves the visible Screen all 0, and neither ever touches
//   the 1536 undisplayed bytes of the window.
// The back buffer is an allocation of exactly 64000 bytes, so a write past it is
// a finding of AddressSanitizer.
#include "formats/pcx.h"
#include "fuzz_common.h"

using namespace vemo::fuzz;

namespace {

constexpr size_t kBackBufferBytes = 64000;
uint8_t* back_buffer = nullptr;

std::FILE* open_input(const uint8_t* data, size_t size) {
  // fmemopen refuses an empty buffer; an empty file reads as /dev/null.
  std::FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
  if (!f) std::abort();
  return f;
}

struct Result {
  bool ended;
  DisplaySnapshot display;
};

// Snapshots live in static storage: 64 KB each, taken once per load.
DisplaySnapshot g_before;
Result g_shown, g_loaded;

template <typename Load>
void load(const uint8_t* data, size_t size, Load loader, Result& r) {
  fresh_display();
  std::FILE* f = open_input(data, size);
  r.ended = false;
  try {
    loader(f);
  } catch (const Ended& e) {
    VEMO_FUZZ_CHECK(e.status == 0);
    r.ended = true;
  }
  std::fclose(f);
  r.display.take();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  back_buffer = static_cast<uint8_t*>(std::malloc(kBackBufferBytes));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fresh_display();
  g_before.take();
  const uint8_t* undisplayed = g_before.screen + 64000;

  Result& shown = g_shown;
  Result& loaded = g_loaded;
  load(data, size, show_picture, shown);
  std::memset(back_buffer, 0xA5, kBackBufferBytes);
  load(data, size, [](std::FILE* f) { load_picture(f, back_buffer); }, loaded);

  VEMO_FUZZ_CHECK(shown.ended == loaded.ended);
  if (shown.ended) {
    VEMO_FUZZ_CHECK(shown.display.mode == kModeText);
    VEMO_FUZZ_CHECK(loaded.display.mode == kModeText);
    return 0;
  }
  VEMO_FUZZ_CHECK(std::memcmp(shown.display.screen, back_buffer, 64000) == 0);
  VEMO_FUZZ_CHECK(std::memcmp(shown.display.palette, loaded.display.palette, 768) == 0);
  VEMO_FUZZ_CHECK(all_bytes(loaded.display.screen, 64000, 0));
  VEMO_FUZZ_CHECK(std::memcmp(undisplayed, shown.display.screen + 64000, 1536) == 0);
  VEMO_FUZZ_CHECK(std::memcmp(undisplayed, loaded.display.screen + 64000, 1536) == 0);
  VEMO_FUZZ_CHECK(shown.display.mode == kMode13h);
  return 0;
}
