// The glyph font, with any font bytes, any code and any place.
//
// Input: one byte n (glyphs to draw, 1 to 8), n records of x (16 bits),
// y (16 bits) and code (8 bits), then the font's two halves of 64736 bytes
// (cut or padded with 0).
// Properties, for every input:
// - a glyph changes only bit 2 of the bytes it touches, at most 576 of them;
// - drawing the same glyphs again in the same order restores the whole
//   64 KB window exactly (the erase pass of the pages depends on it);
// - the palette never changes.
// Each half is an allocation of exactly 64736 bytes, so a read past a glyph
// record at the end of a half is a finding of AddressSanitizer.
#include "fuzz_common.h"
#include "text/glyph.h"

using namespace vemo::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  GlyphFont[0] = static_cast<uint8_t*>(std::malloc(kFontHalfBytes));
  GlyphFont[1] = static_cast<uint8_t*>(std::malloc(kFontHalfBytes));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = 1 + data[0] % 8;
  if (size < 1 + 5 * n) return 0;
  struct Glyph {
    int16_t x, y;
    uint8_t code;
  };
  std::vector<Glyph> glyphs;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* g = data + 1 + 5 * i;
    glyphs.push_back({static_cast<int16_t>(g[0] | g[1] << 8), static_cast<int16_t>(g[2] | g[3] << 8), g[4]});
  }
  const uint8_t* font = data + 1 + 5 * n;
  size_t font_bytes = size - (1 + 5 * n);
  for (int h = 0; h < 2; ++h) {
    size_t from = std::min<size_t>(font_bytes, h * kFontHalfBytes);
    size_t take = std::min<size_t>(font_bytes - from, kFontHalfBytes);
    std::memset(GlyphFont[h], 0, kFontHalfBytes);
    std::memcpy(GlyphFont[h], font + from, take);
  }

  static DisplaySnapshot before, after;
  fresh_display();
  before.take();
  static uint8_t prior[65536];
  const uint8_t* screen = vemo::platform::device()->screen;
  for (const Glyph& g : glyphs) {
    std::memcpy(prior, screen, sizeof prior);
    draw_glyph(g.x, g.y, g.code);
    // Only the 256-byte pieces that memcmp finds changed are looked at byte
    // by byte: a glyph touches a few of the window's 256.
    int changed = 0;
    for (uint32_t piece = 0; piece < 65536; piece += 256) {
      if (std::memcmp(prior + piece, screen + piece, 256) == 0) continue;
      for (uint32_t i = piece; i < piece + 256; ++i) {
        uint8_t diff = prior[i] ^ screen[i];
        changed += diff != 0;
        if (diff != 0 && diff != 4) VEMO_FUZZ_CHECK(!"a glyph changes only bit 2");
      }
    }
    VEMO_FUZZ_CHECK(changed <= 576);
  }
  for (const Glyph& g : glyphs) draw_glyph(g.x, g.y, g.code);
  after.take();
  VEMO_FUZZ_CHECK(after == before);
  return 0;
}
