// The glyph font: two halves of 112 records in the layout the show reads,
// glyphs standing on one baseline, and FreeType's rendering kept.
#include "font.h"

#include <gtest/gtest.h>

namespace vemo::kit {
namespace {

int ink(const uint8_t* g) {
  int n = 0;
  for (int i = 0; i < kGlyph * kGlyph; ++i) n += g[i] != 0;
  return n;
}
int lowest_ink_row(const uint8_t* g) {
  for (int y = kGlyph - 1; y >= 0; --y)
    for (int x = 0; x < kGlyph; ++x)
      if (g[y * kGlyph + x]) return y;
  return -1;
}

class FontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { font_ = new BuiltFont(build_font(FontOptions{})); }
  static void TearDownTestSuite() { delete font_; }
  static BuiltFont* font_;
};
BuiltFont* FontTest::font_ = nullptr;

TEST_F(FontTest, HasTheShowsLayout) {
  ASSERT_EQ(font_->bytes.size(), 129472u);
  for (int r = 0; r < 224; ++r) {
    EXPECT_EQ(font_->bytes[r * 578], 0) << "record " << r;
    EXPECT_EQ(font_->bytes[r * 578 + 1], 0) << "record " << r;
  }
  EXPECT_EQ(glyph_bitmap(font_->bytes, 32), font_->bytes.data() + 2) << "code 32: record 0 of the first half";
  EXPECT_EQ(glyph_bitmap(font_->bytes, 143), font_->bytes.data() + 111 * 578 + 2);
  EXPECT_EQ(glyph_bitmap(font_->bytes, 144), font_->bytes.data() + 64736 + 2) << "code 144: second half";
  EXPECT_EQ(glyph_bitmap(font_->bytes, 255), font_->bytes.data() + 64736 + 111 * 578 + 2);
}

TEST_F(FontTest, DrawsEachCodeAsItsCharacter) {
  struct Case {
    int code;
    const char* rule;
  };
  const Case blank[] = {{32, "the space is blank"}, {255, "code 255 is a no-break space"}};
  for (const auto& c : blank) EXPECT_EQ(ink(glyph_bitmap(font_->bytes, c.code)), 0) << c.rule;
  const Case inked[] = {{'A', "a letter"}, {0x84, "a-umlaut"}, {0xDB, "the full block"}, {0xE0, "alpha"},
                        {0xAB, "one half"}};
  for (const auto& c : inked) EXPECT_GT(ink(glyph_bitmap(font_->bytes, c.code)), 20) << c.rule;
  EXPECT_NE(std::vector<uint8_t>(glyph_bitmap(font_->bytes, 'O'), glyph_bitmap(font_->bytes, 'O') + 576),
            std::vector<uint8_t>(glyph_bitmap(font_->bytes, 0x99), glyph_bitmap(font_->bytes, 0x99) + 576))
      << "O and O-umlaut differ";
}

TEST_F(FontTest, LettersStandOnOneBaselineAndDescendersGoBelowIt) {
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
  EXPECT_LE(std::abs(left - (kGlyph - 1 - right)), 1);
}

TEST(Font, SizeAndThresholdChangeTheInk) {
  FontOptions small;
  small.size_px = 12;
  FontOptions light;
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
  huge.size_px = 500;
  EXPECT_THROW(build_font(huge), Error);
}

TEST(Font, SpecimenShowsEveryGlyph) {
  BuiltFont f = build_font(FontOptions{});
  IndexedImage sheet = font_specimen(f.bytes);
  long inked = 0;
  for (uint8_t p : sheet.pixels) inked += p == 2;
  long expected = 0;
  for (int code = 32; code < 256; ++code) expected += ink(glyph_bitmap(f.bytes, code));
  EXPECT_EQ(inked, expected);
}

}  // namespace
}  // namespace vemo::kit
