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
//
// The back buffer is loaded first, so that each destination is checked on the
// display as the loader left it, with no copy of the display in between.
#include "formats/pcx.h"
#include "fuzz_common.h"

using namespace vemo::fuzz;

namespace {

constexpr size_t kBackBufferBytes = 64000;
constexpr size_t kUndisplayedBytes = 65536 - 64000;
uint8_t* back_buffer = nullptr;
// The undisplayed bytes of the window as every run starts with them.
uint8_t g_undisplayed[kUndisplayedBytes];

std::FILE* open_input(const uint8_t* data, size_t size) {
  // fmemopen refuses an empty buffer; an empty file reads as /dev/null.
  std::FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
  if (!f) std::abort();
  return f;
}

// Loads the input on a fresh display; true when the loader ended the process.
template <typename Load>
bool load(const uint8_t* data, size_t size, Load loader) {
  fresh_display();
  std::FILE* f = open_input(data, size);
  bool ended = false;
  try {
    loader(f);
  } catch (const Ended& e) {
    VEMO_FUZZ_CHECK(e.status == 0);
    ended = true;
  }
  std::fclose(f);
  return ended;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  back_buffer = static_cast<uint8_t*>(std::malloc(kBackBufferBytes));
  std::memcpy(g_undisplayed, fresh_display()->screen + 64000, kUndisplayedBytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vemo::platform::DeviceState* d = vemo::platform::device();

  std::memset(back_buffer, 0xA5, kBackBufferBytes);
  const bool loaded_ended = load(data, size, [](std::FILE* f) { load_picture(f, back_buffer); });
  uint8_t loaded_palette[768];
  if (loaded_ended) {
    VEMO_FUZZ_CHECK(d->mode == kModeText);
  } else {
    VEMO_FUZZ_CHECK(d->mode == kMode13h);
    VEMO_FUZZ_CHECK(all_bytes(d->screen, 64000, 0));
    VEMO_FUZZ_CHECK(std::memcmp(g_undisplayed, d->screen + 64000, kUndisplayedBytes) == 0);
    std::memcpy(loaded_palette, d->palette, sizeof loaded_palette);
  }

  const bool shown_ended = load(data, size, show_picture);
  VEMO_FUZZ_CHECK(shown_ended == loaded_ended);
  if (shown_ended) {
    VEMO_FUZZ_CHECK(d->mode == kModeText);
    return 0;
  }
  VEMO_FUZZ_CHECK(d->mode == kMode13h);
  VEMO_FUZZ_CHECK(std::memcmp(d->screen, back_buffer, 64000) == 0);
  VEMO_FUZZ_CHECK(std::memcmp(d->palette, loaded_palette, sizeof loaded_palette) == 0);
  VEMO_FUZZ_CHECK(std::memcmp(g_undisplayed, d->screen + 64000, kUndisplayedBytes) == 0);
  return 0;
}
