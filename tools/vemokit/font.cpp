// Building the glyph font with FreeType.
#include "font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>

#include "platform/process.h"

namespace vemo::kit {

namespace {
struct Library {
  FT_Library p = nullptr;
  ~Library() {
    if (p) FT_Done_FreeType(p);
  }
};
struct Face {
  FT_Face p = nullptr;
  ~Face() {
    if (p) FT_Done_Face(p);
  }
};
std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}
}  // namespace

const uint8_t* glyph_bitmap(const std::vector<uint8_t>& font, int code) {
  size_t record = code < 144 ? static_cast<size_t>(code - 32) : static_cast<size_t>(112 + code - 144);
  return font.data() + record * kRecord + 2;
}

BuiltFont build_font(const FontOptions& o) {
  if (o.size_px < 4 || o.size_px > 64) throw Error("font size must be 4 to 64 pixels");
  if (o.threshold < 1 || o.threshold > 255) throw Error("threshold must be 1 to 255");
  Library lib;
  if (FT_Init_FreeType(&lib.p)) throw Error("cannot start FreeType");
  Face face;
  if (FT_New_Face(lib.p, o.file.c_str(), 0, &face.p)) throw Error("cannot read the font " + o.file);
  if (FT_Set_Pixel_Sizes(face.p, 0, static_cast<FT_UInt>(o.size_px)))
    throw Error("the font " + o.file + " has no size " + std::to_string(o.size_px));
  // One baseline for every glyph, placed so that the font's ascent and
  // descent sit in the middle of the 24 rows.
  double ascent = face.p->size->metrics.ascender / 64.0;
  double descent = -face.p->size->metrics.descender / 64.0;
  int baseline = static_cast<int>(std::lround((kGlyph - (ascent + descent)) / 2 + ascent));

  BuiltFont out;
  out.bytes.assign(kFontSize, 0);
  for (int code = 33; code < 256; ++code) {
    // Code 127 is the house sign in the code page's own glyphs.
    char32_t u = code == 127 ? U'\u2302' : platform::cp437_to_unicode(static_cast<unsigned char>(code));
    FT_UInt index = FT_Get_Char_Index(face.p, u);
    if (index == 0) {
      out.warnings.push_back("code " + std::to_string(code) + " (" + hex(u) + ") is not in the font: left blank");
      continue;
    }
    if (FT_Load_Glyph(face.p, index, FT_LOAD_RENDER) || face.p->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) {
      out.warnings.push_back("code " + std::to_string(code) + " (" + hex(u) + ") cannot be rendered: left blank");
      continue;
    }
    const FT_Bitmap& bm = face.p->glyph->bitmap;
    int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
    int x0 = (kGlyph - w) / 2;
    int y0 = baseline - face.p->glyph->bitmap_top;
    uint8_t* cell = const_cast<uint8_t*>(glyph_bitmap(out.bytes, code));
    bool cut = false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t g = bm.buffer[y * bm.pitch + x];
        if (g < o.threshold) continue;
        int cx = x0 + x, cy = y0 + y;
        if (cx < 0 || cx >= kGlyph || cy < 0 || cy >= kGlyph) {
          cut = true;
          continue;
        }
        cell[cy * kGlyph + cx] = 1;
      }
    if (cut) out.warnings.push_back("code " + std::to_string(code) + " (" + hex(u) + ") does not fit the 24x24 cell: cut");
  }
  return out;
}

IndexedImage font_specimen(const std::vector<uint8_t>& font) {
  if (font.size() < kFontSize) throw Error("a font is " + std::to_string(kFontSize) + " bytes");
  constexpr int kPitch = kGlyph + 4;
  IndexedImage sheet;
  sheet.width = 16 * kPitch + 4;
  sheet.height = 14 * kPitch + 4;
  sheet.pixels.assign(static_cast<size_t>(sheet.width) * sheet.height, 0);
  const uint8_t colours[3][3] = {{16, 16, 40}, {40, 48, 96}, {255, 255, 255}};  // margin, cell, ink
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) sheet.palette[3 * i + c] = colours[i][c];
  for (int code = 32; code < 256; ++code) {
    int k = code - 32;
    int ox = 4 + (k % 16) * kPitch, oy = 4 + (k / 16) * kPitch;
    const uint8_t* g = glyph_bitmap(font, code);
    for (int y = 0; y < kGlyph; ++y)
      for (int x = 0; x < kGlyph; ++x)
        sheet.pixels[static_cast<size_t>(oy + y) * sheet.width + ox + x] = g[y * kGlyph + x] ? 2 : 1;
  }
  return sheet;
}

}  // namespace vemo::kit
