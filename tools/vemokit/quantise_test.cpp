// Quantisation: at most 256 DAC-exact colours, kept entries left alone,
// fixed entries where they were asked for.
#include "quantise.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "test_util.h"

namespace vemo::kit {
namespace {

// Narrowing to six bits and widening again gives back the same byte only for a value the DAC can
// hold, so one component that was never snapped fails the whole palette.
bool dac_exact(const Palette& p) {
  for (uint8_t v : p)
    if (widen6(narrow8(v)) != v) return false;
  return true;
}

TEST(Quantise, GivesDacExactColoursCloseToThePicture) {
  RgbaImage in = test::gradient_picture(0);
  IndexedImage out = quantise(in, {});
  ASSERT_EQ(out.pixels.size(), 64000u);
  EXPECT_TRUE(dac_exact(out.palette));
  // The sum runs over 3 * 64000 = 192000 components. Alpha is left out, which is why the source
  // steps by 4 and the palette by 3.
  long error = 0;
  for (int i = 0; i < kPixels; ++i)
    for (int c = 0; c < 3; ++c) error += std::abs(int(out.palette[3 * out.pixels[i] + c]) - int(in.rgba[4 * i + c]));
  EXPECT_LT(error / (3.0 * kPixels), 8.0) << "mean error per component";
}

TEST(Quantise, LeavesKeptEntriesBlackAndUnused) {
  QuantiseOptions q;
  // Keeping 64 entries leaves 256 - 64 = 192 colours for the quantiser to choose.
  q.keep = parse_entries("64-127");
  IndexedImage out = quantise(test::gradient_picture(2), q);
  for (uint8_t p : out.pixels) ASSERT_FALSE(p >= 64 && p <= 127) << "pixel uses kept entry " << int(p);
  for (int i = 64; i <= 127; ++i)
    EXPECT_EQ(out.palette[3 * i] | out.palette[3 * i + 1] | out.palette[3 * i + 2], 0) << "entry " << i;
}

TEST(Quantise, PutsFixedColoursAtTheirOwnIndex) {
  QuantiseOptions q;
  q.fixed = parse_entries("0,4,255");
  q.fixed_palette.fill(0);
  // colours[k] belongs at entry at[k]. The results are compared after narrow8 because a fixed
  // colour is itself snapped to six bits before it is placed.
  const uint8_t colours[3][3] = {{0, 0, 0}, {255, 255, 255}, {252, 0, 0}};
  const int at[3] = {0, 4, 255};
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c) q.fixed_palette[3 * at[k] + c] = colours[k][c];
  RgbaImage in = test::gradient_picture(0);
  // A black bar and a white bar that must map to the fixed entries.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t v = y < 10 ? 0 : 255;
      for (int c = 0; c < 3; ++c) in.rgba[4 * (y * kWidth + x) + c] = v;
    }
  // Error diffusion could push pixels of the flat bars onto neighbouring colours, and the exact
  // indices expected below would no longer hold.
  q.dither = 0;
  IndexedImage out = quantise(in, q);
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(narrow8(out.palette[3 * at[k] + c]), narrow8(colours[k][c])) << "entry " << at[k];
  EXPECT_EQ(out.pixels[5 * kWidth + 100], 0) << "black goes to entry 0";
  EXPECT_EQ(out.pixels[15 * kWidth + 100], 4) << "white goes to entry 4";
}

TEST(Quantise, SharedPaletteServesEveryFrame) {
  std::vector<RgbaImage> frames = {test::gradient_picture(0), test::gradient_picture(3)};
  auto out = quantise_shared(frames, {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].palette, out[1].palette);
  EXPECT_TRUE(dac_exact(out[0].palette));
  EXPECT_NE(out[0].pixels, out[1].pixels);
}

TEST(Quantise, EachFrameKeepsTheColoursOfTheOneBeforeWhereTheyStay) {
  RgbaImage a = test::gradient_picture(0);
  RgbaImage b = a;
  for (int y = 0; y < 40; ++y)  // a small white patch appears
    for (int x = 0; x < 40; ++x)
      for (int c = 0; c < 3; ++c) b.rgba[4 * (y * kWidth + x) + c] = 255;
  QuantiseOptions q;
  // With dithering, the error from the patch would spread into the rows below it and change pixels
  // that the comparison takes as unchanged.
  q.dither = 0;
  auto out = quantise_each({a, a, b}, q);
  ASSERT_EQ(out.size(), 3u);
  // Each used colour finds itself at distance 0 in the frame before and so keeps its index, while
  // unused entries copy the earlier palette.
  EXPECT_EQ(out[1].palette, out[0].palette) << "the same picture: the same palette";
  EXPECT_EQ(out[1].pixels, out[0].pixels) << "and the same indices";
  // Below the patch the picture is unchanged; quantised on its own, the new
  // frame would give those pixels indices of its own ordering.
  IndexedImage alone = quantise(b, q);
  long kept = 0, kept_alone = 0;
  // The patch ends at row 39, so counting starts at row 40: 160 rows of 320, or 51200 pixels, of
  // which more than 25600 must keep their index.
  for (int i = 40 * kWidth; i < kPixels; ++i) {
    kept += out[2].pixels[i] == out[1].pixels[i];
    kept_alone += alone.pixels[i] == out[1].pixels[i];
  }
  EXPECT_GT(kept, (kPixels - 40 * kWidth) / 2) << "most of the unchanged part keeps its indices";
  EXPECT_GT(kept, 2 * kept_alone);
  EXPECT_TRUE(dac_exact(out[2].palette));
}

TEST(Quantise, ForTextEveryColourHasAContrastingPartner) {
  for (int variant : {0, 2}) {
    IndexedImage out = quantise_for_text(test::gradient_picture(variant), {});
    EXPECT_TRUE(dac_exact(out.palette));
    std::set<int> used(out.pixels.begin(), out.pixels.end());
    for (int i : used) {
      ASSERT_EQ(i & 4, 0) << "the picture keeps to entries whose bit 2 is clear";
      // A grey of 127 gets 127 + 128 * 3 / 4 = 223 and one of 128 gets 128 / 4 = 32. The smallest
      // gap is thus about 96, and a limit of 80 leaves room for six-bit rounding.
      EXPECT_GE(std::abs(luma(out.palette, i) - luma(out.palette, i ^ 4)), 80) << "entry " << i;
    }
  }
}

TEST(ParseEntries, ReadsCountsRangesAndLists) {
  struct Case {
    const char* text;
    size_t count;
    int first, last;
  };
  // The list counts 1 + 16 + 1 = 18 entries, as both ends of a range belong to it.
  const Case cases[] = {{"7", 1, 7, 7}, {"64-127", 64, 64, 127}, {"0,16-31,255", 18, 0, 255}, {"0-255", 256, 0, 255}};
  for (const auto& c : cases) {
    auto s = parse_entries(c.text);
    EXPECT_EQ(s.count(), c.count) << c.text;
    EXPECT_TRUE(s[c.first] && s[c.last]) << c.text;
  }
  // "256" passes the three-digit limit but exceeds 255, "5-3" runs backwards, and "a", "-4" and
  // the second comma of "1,,2" stand where a digit must. The empty text skips the loop and is
  // caught after it.
  for (const char* bad : {"", "256", "5-3", "a", "1,,2", "-4"}) EXPECT_THROW(parse_entries(bad), Error) << bad;
}

}  // namespace
}  // namespace vemo::kit
