// The glyph font "vemodata.007": two halves of 112 records of 578 bytes,
// codes 32-143 in the first and 144-255 in the second; each record is two
// unused bytes and a 24x24 bitmap, 0 background, 1 ink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace vemo::kit {

constexpr int kGlyph = 24;
constexpr int kRecord = 2 + kGlyph * kGlyph;
constexpr size_t kFontSize = 2 * 112 * kRecord;  // 129472

constexpr const char* kDefaultFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

struct FontOptions {
  std::string file = kDefaultFontFile;
  int face = 0;         // the face in a file of several (a .ttc)
  int size_px = 20;     // the em size FreeType renders at
  int threshold = 128;  // grey levels from this up are ink
  // Glyphs are stretched across by this factor; with fill_width, by the
  // factor at which a typical letter or digit (the median width) nearly
  // fills the cell, wider glyphs less, so that none passes the cell's width
  // less one pixel at each side: letters stand close, and a space is
  // plainly wider than the gap between them.
  double stretch = 1.0;
  bool fill_width = false;
};

struct BuiltFont {
  std::vector<uint8_t> bytes;          // kFontSize
  double stretch = 1.0;                // the factor the glyphs were stretched across by
  std::vector<std::string> missing;    // characters the font lacks (left blank)
  std::vector<std::string> warnings;   // glyphs cut at the cell's edge
};

// The installed font a name stands for, as fontconfig finds it: a family
// ("DejaVu Serif") with, if wanted, a style in fontconfig's own way
// ("DejaVu Serif:bold", "DejaVu Sans Mono:style=Oblique"). Fills `file` and
// `face` of the options; an Error when no installed family has that name.
void find_font(const std::string& name, FontOptions& options);

// Renders code page 437 codes 32-255 (each mapped to its Unicode character)
// with FreeType, each glyph centred across its cell and standing on one
// baseline for all.
BuiltFont build_font(const FontOptions& options);

// The bitmap of one code in a font file: 576 bytes, 0 or non-zero.
const uint8_t* glyph_bitmap(const std::vector<uint8_t>& font, int code);

// A sheet of all 224 glyphs, 16 to a row, as a palette image.
IndexedImage font_specimen(const std::vector<uint8_t>& font);

}  // namespace vemo::kit
