// The glyph font: two halves of 112 records in the layout the show reads,
// glyphs standing on one baseline, and FreeType's rendering kept.
#include "font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vemo::kit {
namespace {

// Counts the non-zero pixels among the 576 that glyph_bitmap points at, past the record's two
// unused bytes; a blank glyph gives 0.
int ink(const uint8_t* g) {
  int n = 0;
  for (int i = 0; i < kGlyph * kGlyph; ++i) n += g[i] != 0;
  return n;
}
// Scans from the bottom row up, so the first ink met is the lowest. Rows count from the top: a
// larger result is lower in the cell, and -1 means no ink.
int lowest_ink_row(const uint8_t* g) {
  for (int y = kGlyph - 1; y >= 0; --y)
    for (int x = 0; x < kGlyph; ++x)
      if (g[y * kGlyph + x]) return y;
  return -1;
}

// The columns a glyph's ink spans, left to right.
int ink_columns(const uint8_t* g) {
  // Both ends start outside the cell, so a blank glyph leaves right below left and gives 0. Clear
  // columns inside the span count: ink at columns 5 and 18 gives 14.
  int left = kGlyph, right = -1;
  for (int y = 0; y < kGlyph; ++y)
    for (int x = 0; x < kGlyph; ++x)
      if (g[y * kGlyph + x]) left = std::min(left, x), right = std::max(right, x);
  return right < left ? 0 : right - left + 1;
}

// Filling the cell: the glyphs are stretched across until a typical letter
// nearly fills its 24 columns, and none passes 22, so that two letters
// stand a few pixels apart and a space between words is many times wider.
TEST(FontFill, LettersFillTheCellAndASpaceIsPlainlyWiderThanTheirGap) {
  struct Case {
    const char* face;
    const char* rule;
  };
  const Case cases[] = {
      {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf", "a monospaced face"},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "a proportional face"},
  };
  for (const auto& c : cases) {
    FontOptions o;
    o.file = c.face;
    o.size_px = 21;
    BuiltFont plain = build_font(o);
    // Only this option changes between the two builds, so differences between them come from the
    // filling alone.
    o.fill_width = true;
    BuiltFont filled = build_font(o);
    // The factor is 19.5 over the median ink width, so it passes 1 only where the typical letter
    // is under 19.5 columns wide.
    EXPECT_GT(filled.stretch, 1.0) << c.rule;
    double plain_sum = 0, filled_sum = 0;
    int widest = 0;
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (char ch : letters) {
      plain_sum += ink_columns(glyph_bitmap(plain.bytes, ch));
      int w = ink_columns(glyph_bitmap(filled.bytes, ch));
      filled_sum += w;
      widest = std::max(widest, w);
    }
    // The gap is the mean number of clear columns in a cell. As cells follow each other without
    // spacing, it is also the mean distance between the ink of neighbours: a mean width of 19
    // gives 5.
    double plain_gap = kGlyph - plain_sum / letters.size(), gap = kGlyph - filled_sum / letters.size();
    EXPECT_LE(widest, kGlyph - 2) << c.rule << ": a column at each side stays clear";
    EXPECT_LT(gap, plain_gap * 0.75) << c.rule << ": letters stand closer than unfilled";
    // A space adds a whole blank cell to the gap. With a gap of 5 that is 29 columns against 5, or
    // 5.8 times; the limit of 4 is met by gaps under 8.
    EXPECT_GT((kGlyph + gap) / gap, 4.0) << c.rule << ": a space plainly wider than the gap between letters";
    EXPECT_TRUE(filled.warnings.size() <= plain.warnings.size()) << c.rule << ": nothing more is cut";
  }
}

TEST(FontFill, StretchesByAGivenFactor) {
  FontOptions o;
  o.size_px = 21;
  BuiltFont plain = build_font(o);
  o.stretch = 0.5;
  BuiltFont narrow = build_font(o);
  int w = ink_columns(glyph_bitmap(plain.bytes, 'H')), half = ink_columns(glyph_bitmap(narrow.bytes, 'H'));
  // The outline is scaled before it is rendered, so its edges may land on other pixels than half
  // the bitmap would. For a width of 15, results from 6 to 9 pass.
  EXPECT_NEAR(half, w / 2.0, 1.5);
  // build_font takes factors from 0.25 to 4 and throws on others before it renders a glyph.
  o.stretch = 9;
  EXPECT_THROW(build_font(o), Error);
}

// Builds the default font once and shares it among the tests of this suite, which only read it; a
// test that changed it would affect those run later.
class FontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { font_ = new BuiltFont(build_font(FontOptions{})); }
  static void TearDownTestSuite() { delete font_; }
  static BuiltFont* font_;
};
BuiltFont* FontTest::font_ = nullptr;

TEST_F(FontTest, HasTheShowsLayout) {
  // Sizes and offsets here are written as numbers, not taken from the header's constants, so a
  // change to the layout there fails the test.
  ASSERT_EQ(font_->bytes.size(), 129472u);
  for (int r = 0; r < 224; ++r) {
    EXPECT_EQ(font_->bytes[r * 578], 0) << "record " << r;
    EXPECT_EQ(font_->bytes[r * 578 + 1], 0) << "record " << r;
  }
  EXPECT_EQ(glyph_bitmap(font_->bytes, 32), font_->bytes.data() + 2) << "code 32: record 0 of the first half";
  EXPECT_EQ(glyph_bitmap(font_->bytes, 143), font_->bytes.data() + 111 * 578 + 2);
  // 64736 is 112 records of 578 bytes, where the second half begins.
  EXPECT_EQ(glyph_bitmap(font_->bytes, 144), font_->bytes.data() + 64736 + 2) << "code 144: second half";
  EXPECT_EQ(glyph_bitmap(font_->bytes, 255), font_->bytes.data() + 64736 + 111 * 578 + 2);
}

TEST_F(FontTest, DrawsEachCodeAsItsCharacter) {
  struct Case {
    int code;
    const char* rule;
  };
  // Code 32 stays blank because build_font starts at 33, while 255 goes through the font like any
  // letter.
  const Case blank[] = {{32, "the space is blank"}, {255, "code 255 is a no-break space"}};
  for (const auto& c : blank) EXPECT_EQ(ink(glyph_bitmap(font_->bytes, c.code)), 0) << c.rule;
  // A character the font lacks is left blank, so the ink count also shows that each of these was
  // found. The full block comes from draw_box instead.
  const Case inked[] = {{'A', "a letter"}, {0x84, "a-umlaut"}, {0xDB, "the full block"}, {0xE0, "alpha"},
                        {0xAB, "one half"}};
  for (const auto& c : inked) EXPECT_GT(ink(glyph_bitmap(font_->bytes, c.code)), 20) << c.rule;
  EXPECT_NE(std::vector<uint8_t>(glyph_bitmap(font_->bytes, 'O'), glyph_bitmap(font_->bytes, 'O') + 576),
            std::vector<uint8_t>(glyph_bitmap(font_->bytes, 0x99), glyph_bitmap(font_->bytes, 0x99) + 576))
      << "O and O-umlaut differ";
}

TEST_F(FontTest, LettersStandOnOneBaselineAndDescendersGoBelowIt) {
  // H and the characters compared with it have flat feet; round letters such as o often dip
  // slightly below the baseline.
  int base = lowest_ink_row(glyph_bitmap(font_->bytes, 'H'));
  for (int code : {'E', 'x', 'z', '1'}) EXPECT_EQ(lowest_ink_row(glyph_bitmap(font_->bytes, code)), base) << char(code);
  EXPECT_GT(lowest_ink_row(glyph_bitmap(font_->bytes, 'g')), base);
  EXPECT_LT(lowest_ink_row(glyph_bitmap(font_->bytes, 'g')), kGlyph);
}

TEST_F(FontTest, CentresGlyphsAcrossTheCell) {
  const uint8_t* g = glyph_bitmap(font_->bytes, 'I');
  int left = kGlyph, right = -1;
  for (int y = 0; y < kGlyph; ++y)
    for (int x = 0; x < kGlyph; ++x)
      if (g[y * kGlyph + x]) left = std::min(left, x), right = std::max(right, x);
  // left is the clear margin before the ink, and 23 - right the one after it. An odd number of
  // spare columns cannot be split evenly: ink 5 wide may have 9 and 10.
  EXPECT_LE(std::abs(left - (kGlyph - 1 - right)), 1);
}

TEST_F(FontTest, BoxDrawingCharactersJoinTheirNeighbours) {
  // Each box-drawing code by its arms (up, down, left, right): 0 none, 1
  // single, 2 double. On every edge of the cell an arm leaves the same
  // pattern of ink, so that neighbours on the 24-pixel pitch meet.
  struct Case {
    int code;
    const char* arms;
    const char* name;
  };
  const Case cases[] = {
      {0xC4, "0011", "single horizontal"}, {0xB3, "1100", "single vertical"}, {0xCD, "0022", "double horizontal"},
      {0xBA, "2200", "double vertical"},   {0xC9, "0202", "double down and right"}, {0xC5, "1111", "single cross"},
      {0xCE, "2222", "double cross"},      {0xD1, "0122", "double horizontal, single down"},
      {0xB6, "2210", "double vertical, single left"}, {0xD5, "0102", "single down, double right"},
      {0xD7, "2211", "double vertical, single horizontal"},
  };
  // Tells whether pixel i along one edge of the cell is inked, counted from the left or from the
  // top.
  auto edge = [](const uint8_t* g, int side, int i) {  // side: 0 top, 1 bottom, 2 left, 3 right
    switch (side) {
      case 0: return g[i] != 0;
      case 1: return g[23 * kGlyph + i] != 0;
      case 2: return g[i * kGlyph] != 0;
      default: return g[i * kGlyph + 23] != 0;
    }
  };
  auto expected = [](int arm, int i) {
    if (arm == 1) return i >= 10 && i <= 13;
    if (arm == 2) return (i >= 6 && i <= 8) || (i >= 15 && i <= 17);
    return false;
  };
  for (const auto& c : cases) {
    const uint8_t* g = glyph_bitmap(font_->bytes, c.code);
    // The sides are numbered in the order of the arms string, so one index serves both. For 0xC9,
    // "0202", the top and left edges must be blank, and the bottom and right inked at 6-8 and
    // 15-17.
    for (int side = 0; side < 4; ++side)
      for (int i = 0; i < kGlyph; ++i)
        EXPECT_EQ(edge(g, side, i), expected(c.arms[side] - '0', i)) << c.name << ", side " << side << ", " << i;
  }
  int full = ink(glyph_bitmap(font_->bytes, 0xDB)), half = ink(glyph_bitmap(font_->bytes, 0xDC));
  EXPECT_EQ(full, 576) << "the full block fills its cell";
  EXPECT_EQ(half, 288) << "the lower half block fills half";
  EXPECT_EQ(ink(glyph_bitmap(font_->bytes, 0xB1)), 288) << "the medium shade inks every other pixel";
}

TEST(Font, SizeAndThresholdChangeTheInk) {
  FontOptions small;
  small.size_px = 12;
  FontOptions light;
  // Only pixels of grey 250 and up stay ink, so the partly covered ones along a letter's edges
  // drop out.
  light.threshold = 250;
  BuiltFont normal = build_font(FontOptions{});
  EXPECT_LT(ink(glyph_bitmap(build_font(small).bytes, 'W')), ink(glyph_bitmap(normal.bytes, 'W')));
  EXPECT_LT(ink(glyph_bitmap(build_font(light).bytes, 'W')), ink(glyph_bitmap(normal.bytes, 'W')));
}

TEST(Font, RefusesWhatItCannotRead) {
  FontOptions missing;
  missing.file = "/nonexistent/font.ttf";
  EXPECT_THROW(build_font(missing), Error);
  FontOptions huge;
  // Over the limit of 64, so it is refused before FreeType starts; the missing file above fails
  // only when FreeType opens it.
  huge.size_px = 500;
  EXPECT_THROW(build_font(huge), Error);
}

TEST(Font, IsFoundByItsFamilysName) {
  struct Case {
    const char* name;
    const char* file;  // the end of the file's path; "" : refused
  };
  const Case cases[] = {
      {"DejaVu Serif", "/DejaVuSerif.ttf"},
      {"dejavu serif", "/DejaVuSerif.ttf"},
      {"DejaVu Serif:bold", "/DejaVuSerif-Bold.ttf"},
      {"DejaVu Sans Mono:style=Bold", "/DejaVuSansMono-Bold.ttf"},
      {"No Such Family Anywhere", ""},  // fontconfig offers another; it is not taken
      {":bold", ""},                    // a style with no family
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FontOptions o;
    if (!*c.file) {
      EXPECT_THROW(find_font(c.name, o), Error);
      // find_font sets the options only after its checks have passed, so a refused name leaves the
      // default file in place.
      EXPECT_EQ(o.file, kDefaultFontFile);
      continue;
    }
    find_font(c.name, o);
    // Without this, a path shorter than the expected ending would make the unsigned subtraction
    // below wrap round.
    ASSERT_GE(o.file.size(), std::string(c.file).size());
    EXPECT_EQ(o.file.substr(o.file.size() - std::string(c.file).size()), c.file);
    EXPECT_EQ(build_font(o).bytes.size(), kFontSize);
  }
}

TEST(Font, SpecimenShowsEveryGlyph) {
  BuiltFont f = build_font(FontOptions{});
  IndexedImage sheet = font_specimen(f.bytes);
  long inked = 0;
  // Palette index 2 is ink, 1 the cell's ground and 0 the margin, so the count of 2s must equal
  // the ink of all 224 glyphs together.
  for (uint8_t p : sheet.pixels) inked += p == 2;
  long expected = 0;
  for (int code = 32; code < 256; ++code) expected += ink(glyph_bitmap(f.bytes, code));
  EXPECT_EQ(inked, expected);
}

}  // namespace
}  // namespace vemo::kit
