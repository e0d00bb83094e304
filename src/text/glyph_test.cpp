// The XOR glyph renderer: record selection, the linear offset rule with its
// wraps, and that a second drawing restores whatever lay beneath.
#include "text/glyph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "display/vga.h"
#include "platform/device.h"
#include "testkit/testkit.h"

using vemo::platform::device;

namespace {

constexpr uint32_t kWindow = 65536;

// Both halves of a font that the test fills as it likes.
class GlyphTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    half_[0].assign(kFontHalfBytes, 0);
    half_[1].assign(kFontHalfBytes, 0);
    GlyphFont[0] = half_[0].data();
    GlyphFont[1] = half_[1].data();
  }
  void TearDown() override {
    GlyphFont[0] = GlyphFont[1] = nullptr;
    DisplayTest::TearDown();
  }

  // The bitmap byte (row, col) of record `index` of a half.
  uint8_t& ink(int half, int index, int row, int col) {
    return half_[half][index * kGlyphRecordBytes + 2 + row * 24 + col];
  }
  // The record of a code (32-255), bitmap byte (row, col).
  uint8_t& ink(int code, int row, int col) {
    return code < 144 ? ink(0, code - 32, row, col) : ink(1, code - 144, row, col);
  }
  void fill_glyph(int code, uint8_t value) {
    for (int r = 0; r < 24; ++r)
      for (int c = 0; c < 24; ++c) ink(code, r, c) = value;
  }
  // Every record of both halves gets a different, irregular pattern of
  // ink, with ink values other than 1 among them.
  void fill_irregular_font() {
    uint32_t s = 12345;
    for (int h = 0; h < 2; ++h)
      for (size_t i = 0; i < half_[h].size(); ++i) {
        s = s * 1103515245u + 12345u;
        half_[h][i] = (s >> 16) % 3 == 0 ? static_cast<uint8_t>(s >> 24) | 1 : 0;
      }
  }

  static std::vector<uint8_t> window() {
    const uint8_t* s = device()->screen;
    return std::vector<uint8_t>(s, s + kWindow);
  }
  // The whole window, undisplayed bytes included, filled with a pattern.
  static void fill_window() {
    for (uint32_t o = 0; o < kWindow; ++o) device()->screen[o] = static_cast<uint8_t>(o * 37 + (o >> 9));
  }
  static void clear_window() {
    for (uint32_t o = 0; o < kWindow; ++o) device()->screen[o] = 0;
  }
  // The offsets of the window that hold `value`.
  static std::vector<uint32_t> offsets_holding(uint8_t value) {
    std::vector<uint32_t> out;
    for (uint32_t o = 0; o < kWindow; ++o)
      if (device()->screen[o] == value) out.push_back(o);
    return out;
  }

 private:
  std::vector<uint8_t> half_[2];
};

TEST_F(GlyphTest, DrawingTwiceRestoresTheWholeWindow) {
  fill_irregular_font();
  struct Case {
    int16_t x, y;
    int code;
    const char* rule;
  } cases[] = {
      {148, 88, 'A', "a glyph inside the screen"},
      {300, 10, 'W', "a glyph across the right edge"},
      {-20, 50, 200, "a glyph across the left edge, from the second half"},
      {0, 190, 255, "a glyph across the bottom, into the undisplayed bytes and over the top"},
      {-128, 4, 143, "the leftmost glyph of a 24-character line"},
      {10, -5, 144, "a glyph above the top row wraps to the end of the window"},
      {0, 0, 32, "the space is drawn like any other glyph"},
  };
  for (const Case& c : cases) {
    fill_window();
    const std::vector<uint8_t> before = window();
    draw_glyph(c.x, c.y, c.code);
    ASSERT_NE(window(), before) << c.rule << ": the first drawing shows the glyph";
    draw_glyph(c.x, c.y, c.code);
    EXPECT_EQ(window(), before) << c.rule;
  }
}

TEST_F(GlyphTest, ControlCodesDrawNothing) {
  fill_irregular_font();
  fill_window();
  const std::vector<uint8_t> before = window();
  device()->speed = 1;  // any access to Screen would make a retrace pass
  for (int code : {0, 9, 10, 13, 26, 31}) {
    draw_glyph(100, 100, code);
    EXPECT_EQ(window(), before) << "code " << code;
  }
  EXPECT_EQ(retrace_count(), 0u) << "control codes touch no byte of Screen";
}

TEST_F(GlyphTest, AThenBThenALeavesB) {
  fill_irregular_font();
  fill_window();
  draw_glyph(137, 61, 'B');
  const std::vector<uint8_t> b_alone = window();

  fill_window();
  draw_glyph(137, 61, 'A');
  draw_glyph(137, 61, 'B');
  draw_glyph(137, 61, 'A');
  EXPECT_EQ(window(), b_alone);
}

TEST_F(GlyphTest, TheCodeSelectsItsRecord) {
  // Each record inks one pixel of its own; the two bytes before each
  // bitmap are filled with ink so that reading them would show.
  for (int h = 0; h < 2; ++h)
    for (int index = 0; index < kGlyphsPerHalf; ++index) {
      ink(h, index, index / 24 + 6 * h, index % 24) = 0x80;
      ink(h, index, 0, -1) = 0xff;
      ink(h, index, 0, -2) = 0xff;
    }
  struct Case {
    int code;
    int row, col;  // the pixel of the glyph cell that the record inks
    const char* rule;
  } cases[] = {
      {32, 0, 0, "code 32 is record 0 of the first half"},
      {143, 4, 15, "code 143 is record 111 of the first half"},
      {144, 6, 0, "code 144 is record 0 of the second half"},
      {255, 10, 15, "code 255 is record 111 of the second half"},
      {0x100 + 144, 6, 0, "only the low byte of the code counts"},
  };
  for (const Case& c : cases) {
    clear_window();
    draw_glyph(100, 50, c.code);
    EXPECT_EQ(offsets_holding(4), std::vector<uint32_t>{static_cast<uint32_t>((50 + c.row) * 320 + 100 + c.col)})
        << c.rule;
    EXPECT_EQ(offsets_holding(0).size(), kWindow - 1) << c.rule;
  }
}

// The offsets a fully inked glyph flips, listed by where its pixels land.
std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(GlyphTest, AGlyphPastTheRightEdgeGoesOnAtTheLeftOfTheNextRow) {
  fill_glyph('M', 1);
  clear_window();
  draw_glyph(300, 10, 'M');
  std::vector<uint32_t> expected;
  for (int r = 0; r < 24; ++r) {
    for (int x = 300; x < 320; ++x) expected.push_back((10 + r) * 320 + x);  // columns 0-19
    for (int x = 0; x < 4; ++x) expected.push_back((11 + r) * 320 + x);      // columns 20-23
  }
  EXPECT_EQ(offsets_holding(4), sorted(expected));
}

TEST_F(GlyphTest, AGlyphBelowTheLastRowRunsThroughTheHiddenBytesToTheTop) {
  fill_glyph('M', 1);
  clear_window();
  draw_glyph(0, 190, 'M');
  std::vector<uint32_t> expected;
  for (int r = 0; r < 10; ++r)  // rows 0-9 on screen rows 190-199
    for (int x = 0; x < 24; ++x) expected.push_back((190 + r) * 320 + x);
  for (int r = 0; r < 5; ++r)  // rows 10-14 in the undisplayed bytes
    for (int x = 0; x < 24; ++x) expected.push_back(64000 + r * 320 + x);
  for (int r = 0; r < 9; ++r)  // rows 15-23 on screen rows 0-8, from x = 64
    for (int x = 64; x < 88; ++x) expected.push_back(r * 320 + x);
  EXPECT_EQ(offsets_holding(4), sorted(expected));
}

TEST_F(GlyphTest, InkFlipsBitTwoOfThePaletteIndex) {
  fill_glyph('I', 0x5a);
  struct Case {
    uint8_t beneath, drawn;
  } cases[] = {{0, 4}, {4, 0}, {3, 7}, {8, 12}, {250, 254}, {254, 250}, {251, 255}, {255, 251}};
  for (const Case& c : cases) {
    for (uint32_t o = 0; o < kWindow; ++o) device()->screen[o] = c.beneath;
    draw_glyph(40, 40, 'I');
    EXPECT_EQ(device()->screen[40 * 320 + 40], c.drawn) << "over " << int(c.beneath);
    EXPECT_EQ(device()->screen[63 * 320 + 63], c.drawn) << "over " << int(c.beneath);
    EXPECT_EQ(device()->screen[39 * 320 + 40], c.beneath) << "outside the glyph";
  }
}

TEST_F(GlyphTest, EachInkedPixelCostsAReadAndAWrite) {
  // Half the cell inked: 288 read-modify-writes, 576 accesses; background
  // pixels cost nothing.
  for (int r = 0; r < 24; r += 2)
    for (int c = 0; c < 24; ++c) ink('H', r, c) = 1;
  struct Case {
    int64_t speed;
    uint64_t retraces;
  } cases[] = {{576, 1}, {577, 0}, {64, 9}, {100, 5}};
  for (const Case& c : cases) {
    device()->speed = c.speed;
    device()->cost_count = 0;
    const uint64_t before = retrace_count();
    draw_glyph(10, 10, 'H');
    EXPECT_EQ(retrace_count() - before, c.retraces) << "at " << c.speed << " accesses a retrace";
  }
}

}  // namespace
