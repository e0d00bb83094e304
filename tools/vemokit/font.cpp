// Building the glyph font with FreeType.
#include "font.h"

#include <dlfcn.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <memory>
#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/process.h"

namespace vemo::kit {

namespace {

// FreeType and fontconfig, loaded the first time a font is made or found:
// neither they nor what they bring (Brotli, Expat) are loaded by the kit's
// other commands.
#define VEMO_FREETYPE_FUNCTIONS(X) X(Done_Face) X(Done_FreeType) X(Get_Char_Index) X(Init_FreeType) X(Load_Glyph) X(New_Face) X(Set_Pixel_Sizes) X(Set_Transform)
#define VEMO_FONTCONFIG_FUNCTIONS(X) X(PatternDestroy) X(ConfigSubstitute) X(DefaultSubstitute) X(FontMatch) X(Init) X(NameParse) X(PatternGetInteger) X(PatternGetString)
struct FreeType {
#define X(name) decltype(&::FT_##name) name;
  VEMO_FREETYPE_FUNCTIONS(X)
#undef X
};
struct Fontconfig {
#define X(name) decltype(&::Fc##name) name;
  VEMO_FONTCONFIG_FUNCTIONS(X)
#undef X
};

// The library by its soname; throws when it or one of its functions
// cannot be had.
void* load_library(const char* soname, const char* what) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw Error(std::string("cannot load ") + what + ": " + dlerror());
  return library;
}
void* load_function(void* library, const char* name, const char* what) {
  void* f = dlsym(library, name);
  if (!f) throw Error(std::string("cannot load ") + what + ": " + dlerror());
  return f;
}

const FreeType& freetype() {
  static const FreeType ft = [] {
    void* library = load_library(VEMO_FREETYPE_LIBRARY, "FreeType");
    FreeType f{};
#define X(name) f.name = reinterpret_cast<decltype(&::FT_##name)>(load_function(library, "FT_" #name, "FreeType"));
    VEMO_FREETYPE_FUNCTIONS(X)
#undef X
    return f;
  }();
  return ft;
}

const Fontconfig& fontconfig() {
  static const Fontconfig fc = [] {
    void* library = load_library(VEMO_FONTCONFIG_LIBRARY, "fontconfig");
    Fontconfig f{};
#define X(name) f.name = reinterpret_cast<decltype(&::Fc##name)>(load_function(library, "Fc" #name, "fontconfig"));
    VEMO_FONTCONFIG_FUNCTIONS(X)
#undef X
    return f;
  }();
  return fc;
}

struct Library {
  FT_Library p = nullptr;
  ~Library() {
    if (p) freetype().Done_FreeType(p);
  }
};
struct Face {
  FT_Face p = nullptr;
  ~Face() {
    if (p) freetype().Done_Face(p);
  }
};
std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// The box-drawing characters B3h-DAh as their four arms (up, down, left,
// right), each 0 none, 1 single, 2 double.
constexpr const char* kBoxArms[] = {
    "1100", "1110", "1120", "2210", "0210", "0120", "2220", "2200", "0220", "2020", "2010", "1020",  // B3-BE
    "0110", "1001", "1011", "0111", "1101", "0011", "1111", "1102", "2201", "2002", "0202", "2022",  // BF-CA
    "0222", "2202", "0022", "2222", "1022", "2011", "0122", "0211", "2001", "1002", "0102", "0201",  // CB-D6
    "2211", "1122", "1010", "0101"};                                                                 // D7-DA

// Draws the box-drawing, block and shade characters (B0h-DFh) to fill the
// whole cell, so that they join their neighbours on the 24-pixel pitch as
// they did on a text screen. A single line is 4 pixels wide, in rows or
// columns 10-13; a double line is two lines of 3, at 6-8 and 15-17.
void draw_box(int code, uint8_t* cell) {
  auto fill = [&](int x0, int x1, int y0, int y1, uint8_t v) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) cell[y * kGlyph + x] = v;
  };
  if (code >= 0xB0 && code <= 0xB2) {  // light, medium and dark shade
    for (int y = 0; y < kGlyph; ++y)
      for (int x = 0; x < kGlyph; ++x) {
        bool even = x % 2 == 0, row = y % 2 == 0;
        cell[y * kGlyph + x] = code == 0xB0 ? (even && row) : code == 0xB1 ? (even == row) : !(!even && !row);
      }
    return;
  }
  if (code >= 0xDB) {
    switch (code) {
      case 0xDB: fill(0, 23, 0, 23, 1); break;   // full block
      case 0xDC: fill(0, 23, 12, 23, 1); break;  // lower half
      case 0xDD: fill(0, 11, 0, 23, 1); break;   // left half
      case 0xDE: fill(12, 23, 0, 23, 1); break;  // right half
      case 0xDF: fill(0, 23, 0, 11, 1); break;   // upper half
    }
    return;
  }
  const char* a = kBoxArms[code - 0xB3];
  int up = a[0] - '0', down = a[1] - '0', left = a[2] - '0', right = a[3] - '0';
  // Double lines: the wide band of each double arm, less its middle.
  // Where a double line meets a double line across, the bands reach to the
  // outer strokes, which makes proper corners and junctions.
  std::vector<uint8_t> wide(kGlyph * kGlyph, 0), middle(kGlyph * kGlyph, 0);
  auto band = [&](std::vector<uint8_t>& m, int x0, int x1, int y0, int y1) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) m[y * kGlyph + x] = 1;
  };
  bool vdouble = up == 2 || down == 2, hdouble = left == 2 || right == 2;
  int w_in = 6, m_in = 9;  // inner ends when a double line crosses
  if (right == 2) {
    band(wide, vdouble ? w_in : 10, 23, 6, 17);
    band(middle, vdouble ? m_in : 10, 23, 9, 14);
  }
  if (left == 2) {
    band(wide, 0, vdouble ? 23 - w_in : 13, 6, 17);
    band(middle, 0, vdouble ? 23 - m_in : 13, 9, 14);
  }
  if (down == 2) {
    band(wide, 6, 17, hdouble ? w_in : 10, 23);
    band(middle, 9, 14, hdouble ? m_in : 10, 23);
  }
  if (up == 2) {
    band(wide, 6, 17, 0, hdouble ? 23 - w_in : 13);
    band(middle, 9, 14, 0, hdouble ? 23 - m_in : 13);
  }
  for (int i = 0; i < kGlyph * kGlyph; ++i) cell[i] = wide[i] && !middle[i];
  // Single lines reach the centre, or across to the double line they meet:
  // to its near stroke where it goes on both ways, to its far one at a corner.
  auto reach = [](int opposite, int across_a, int across_b, bool towards_high) {
    if (opposite == 1) return towards_high ? 10 : 13;
    if (across_a == 2 && across_b == 2) return towards_high ? 15 : 8;
    if (across_a == 2 || across_b == 2) return towards_high ? 6 : 17;
    return towards_high ? 10 : 13;
  };
  if (right == 1) fill(reach(left, up, down, true), 23, 10, 13, 1);
  if (left == 1) fill(0, reach(right, up, down, false), 10, 13, 1);
  if (down == 1) fill(10, 13, reach(up, left, right, true), 23, 1);
  if (up == 1) fill(10, 13, 0, reach(down, left, right, false), 1);
}

// The ink of a rendered glyph from its left edge to its right, in pixels.
int ink_width(const FT_Bitmap& bm, int threshold) {
  int left = static_cast<int>(bm.width), right = -1;
  for (unsigned y = 0; y < bm.rows; ++y)
    for (unsigned x = 0; x < bm.width; ++x)
      if (bm.buffer[y * bm.pitch + x] >= threshold) {
        left = std::min(left, static_cast<int>(x));
        right = std::max(right, static_cast<int>(x));
      }
  return right < left ? 0 : right - left + 1;
}

// The widest ink a glyph may have when it is stretched to fill the cell:
// the cell less one pixel at each side.
constexpr int kFillWidth = kGlyph - 2;
// The ink width a typical letter is stretched to.
constexpr double kFillTypical = kGlyph - 4.5;

// The factor across at which the typical letter or digit of the face (the
// median of their ink widths, as rendered at its size) spans nearly the
// whole cell.
double fill_stretch(FT_Face face, int threshold) {
  std::vector<int> widths;
  for (char32_t c = U'0'; c <= U'z'; ++c) {
    bool alnum = (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    FT_UInt index = alnum ? freetype().Get_Char_Index(face, c) : 0;
    if (index == 0 || freetype().Load_Glyph(face, index, FT_LOAD_RENDER)) continue;
    if (int w = ink_width(face->glyph->bitmap, threshold); w > 0) widths.push_back(w);
  }
  if (widths.empty()) throw Error("the font has no letters or digits to fill the cell with");
  std::sort(widths.begin(), widths.end());
  return kFillTypical / widths[widths.size() / 2];
}

// Loads and renders a glyph stretched across by `stretch`; when filling,
// a glyph that would be wider than the cell allows is stretched less, just
// enough to fill it.
bool render_glyph(FT_Face face, FT_UInt index, double stretch, bool filling, int threshold) {
  auto load = [&](double factor) {
    FT_Matrix across{static_cast<FT_Fixed>(std::lround(factor * 0x10000)), 0, 0, 0x10000};
    freetype().Set_Transform(face, &across, nullptr);
    return freetype().Load_Glyph(face, index, FT_LOAD_RENDER) == 0 && face->glyph->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY;
  };
  if (!load(stretch)) return false;
  if (!filling) return true;
  // The outline, not the bitmap, is stretched, and its edges round
  // outwards: narrow the factor until the ink fits.
  for (double f = stretch; ink_width(face->glyph->bitmap, threshold) > kFillWidth && f > 0.3;) {
    f *= std::max(0.9, (kFillWidth - 0.25) / ink_width(face->glyph->bitmap, threshold));
    if (!load(f)) return false;
  }
  return true;
}

}  // namespace

const uint8_t* glyph_bitmap(const std::vector<uint8_t>& font, int code) {
  size_t record = code < 144 ? static_cast<size_t>(code - 32) : static_cast<size_t>(112 + code - 144);
  return font.data() + record * kRecord + 2;
}

void find_font(const std::string& name, FontOptions& options) {
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
      fontconfig().NameParse(reinterpret_cast<const FcChar8*>(name.c_str())), fontconfig().PatternDestroy);
  FcChar8* wanted = nullptr;
  if (!pattern || fontconfig().PatternGetString(pattern.get(), FC_FAMILY, 0, &wanted) != FcResultMatch)
    throw Error("\"" + name + "\" is neither a font file nor the name of a font family");
  const std::string family = reinterpret_cast<const char*>(wanted);
  if (!fontconfig().Init()) throw Error("cannot start fontconfig to find the font \"" + name + "\"");
  fontconfig().ConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  fontconfig().DefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(fontconfig().FontMatch(nullptr, pattern.get(), &result),
                                                                  fontconfig().PatternDestroy);
  // fontconfig always offers some font; only one of the family asked for
  // will do.
  auto same = [](std::string a, std::string b) {
    auto lower = [](std::string& s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    };
    lower(a);
    lower(b);
    return a == b;
  };
  bool found = false;
  FcChar8* got = nullptr;
  for (int i = 0; match && fontconfig().PatternGetString(match.get(), FC_FAMILY, i, &got) == FcResultMatch; ++i)
    if (same(reinterpret_cast<const char*>(got), family)) found = true;
  FcChar8* file = nullptr;
  if (!found || fontconfig().PatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch)
    throw Error("no font of the family \"" + family + "\" is installed (fc-list : family lists those that are)");
  options.file = reinterpret_cast<const char*>(file);
  int index = 0;
  options.face = fontconfig().PatternGetInteger(match.get(), FC_INDEX, 0, &index) == FcResultMatch ? index : 0;
}

BuiltFont build_font(const FontOptions& o) {
  if (o.size_px < 4 || o.size_px > 64) throw Error("font size must be 4 to 64 pixels");
  if (o.threshold < 1 || o.threshold > 255) throw Error("threshold must be 1 to 255");
  Library lib;
  if (freetype().Init_FreeType(&lib.p)) throw Error("cannot start FreeType");
  Face face;
  if (freetype().New_Face(lib.p, o.file.c_str(), o.face, &face.p)) throw Error("cannot read the font " + o.file);
  if (freetype().Set_Pixel_Sizes(face.p, 0, static_cast<FT_UInt>(o.size_px)))
    throw Error("the font " + o.file + " has no size " + std::to_string(o.size_px));
  // One baseline for every glyph, placed so that the font's ascent and
  // descent sit in the middle of the 24 rows.
  double ascent = face.p->size->metrics.ascender / 64.0;
  double descent = -face.p->size->metrics.descender / 64.0;
  int baseline = static_cast<int>(std::lround((kGlyph - (ascent + descent)) / 2 + ascent));

  BuiltFont out;
  out.stretch = o.fill_width ? fill_stretch(face.p, o.threshold) : o.stretch;
  if (!(out.stretch >= 0.25 && out.stretch <= 4)) throw Error("the stretch must be 0.25 to 4");
  out.bytes.assign(kFontSize, 0);
  for (int code = 33; code < 256; ++code) {
    if (code >= 0xB0 && code <= 0xDF) {
      draw_box(code, const_cast<uint8_t*>(glyph_bitmap(out.bytes, code)));
      continue;
    }
    // Code 127 is the house sign in the code page's own glyphs.
    char32_t u = code == 127 ? U'\u2302' : platform::cp437_to_unicode(static_cast<unsigned char>(code));
    FT_UInt index = freetype().Get_Char_Index(face.p, u);
    if (index == 0) {
      out.missing.push_back("code " + std::to_string(code) + " (" + hex(u) + ") is not in the font: left blank");
      continue;
    }
    if (!render_glyph(face.p, index, out.stretch, o.fill_width, o.threshold)) {
      out.missing.push_back("code " + std::to_string(code) + " (" + hex(u) + ") cannot be rendered: left blank");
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
