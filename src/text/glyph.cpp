// The 24x24 glyph font, drawn by exclusive-or.
//
// A glyph is drawn by flipping bit 2 of the palette index under each inked
// pixel. Drawing it a second time at the same place flips the same bits back,
// which is how the page loop erases a page without saving what lay beneath.
#include "text/glyph.h"

#include "display/vga.h"

uint8_t* GlyphFont[2] = {nullptr, nullptr};

namespace {
constexpr int kGlyphSize = 24;
constexpr int kBitmapOffset = 2;  // the first two bytes of a record are not read
constexpr uint8_t kFirstCode = 32;
constexpr uint8_t kSecondHalfCode = 144;
constexpr uint8_t kInkFlip = 4;
}  // namespace

void draw_glyph(int16_t x, int16_t y, int code) {
  const uint8_t c = static_cast<uint8_t>(code);
  // Control codes have no glyph; drawing nothing keeps the erase pass exact.
  if (c < kFirstCode) return;
  const uint8_t* record =
      c < kSecondHalfCode ? GlyphFont[0] + (c - kFirstCode) * kGlyphRecordBytes
                          : GlyphFont[1] + (c - kSecondHalfCode) * kGlyphRecordBytes;
  const uint8_t* bitmap = record + kBitmapOffset;

  // Linear offsets in the 64 KB window, no clipping: a glyph past the right
  // edge goes on at the left of the next row, one below the last row goes
  // into the undisplayed bytes and then wraps to the top.
  const uint16_t base = static_cast<uint16_t>(y * kScreenWidth + x);
  for (int r = 0; r < kGlyphSize; ++r) {
    const uint16_t row = static_cast<uint16_t>(base + r * kScreenWidth);
    for (int col = 0; col < kGlyphSize; ++col) {
      if (bitmap[r * kGlyphSize + col] != 0) Screen[static_cast<uint16_t>(row + col)] ^= kInkFlip;
    }
  }
}
