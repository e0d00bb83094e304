// The blob trails: the square stamp, the palettes, and the four sets of a
// whole run watched square by square.
#include "effects/blob_trails.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "effects/effects_testkit.h"
#include "effects/random.h"
#include "platform/device.h"

using vemo::effects_test::EffectsTest;
using vemo::effects_test::RetraceWatch;
using vemo::effects_test::retraces_during;
using vemo::platform::device;
using vemo::platform::DeviceState;
using vemo::testkit::visible_screen;

namespace {

// Checks the effect at three levels: the bytes one stamp touches, the palettes and weight tables,
// and a complete run. The run becomes observable by charging for Screen accesses, so that each
// square ends exactly on a retrace. A callback then finds the new square by comparing the screen
// with a model that is one square behind, updates the model and records the point. Once the run is
// over, the recorded path is compared with one recomputed from the weights and divisors, which
// depends on no square having been skipped.
class StampTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // The mode set zeroes Screen, and the tests count on it: (104, 57) can read 1 after one square
    // only if it started at 0.
    enter_graphics_mode();
  }
};

TEST_F(StampTest, RaisesSixteenBySixteenPixels) {
  struct Case {
    int16_t x, y;
    uint32_t first, last;  // offsets of the top-left and bottom-right byte
    const char* rule;
  } cases[] = {
      {2, 2, 2 * 320 + 2, 17 * 320 + 17, "the highest and leftmost square of the effect"},
      {302, 182, 182 * 320 + 302, 197 * 320 + 317, "the lowest and rightmost square of the effect"},
      {310, 0, 310, 15 * 320 + 325, "x past the row's end runs into the next row, as put_pixel does"},
      {0, 200, 64000, (64000 + 15 * 320 + 15) % 65536, "rows past 65535 wrap to the top of the window"},
  };
  for (const Case& c : cases) {
    enter_graphics_mode();
    stamp_square(c.x, c.y);
    int raised = 0;
    // The sum runs over the whole 65536-byte window, not just the 64000 visible bytes, because the
    // last case starts at 64000 and ends at 68815 - 65536 = 3279.
    for (uint32_t o = 0; o < 65536; ++o) raised += device()->screen[o];
    EXPECT_EQ(raised, 256) << c.rule;
    EXPECT_EQ(device()->screen[c.first], 1) << c.rule;
    EXPECT_EQ(device()->screen[c.last], 1) << c.rule;
    const uint16_t after_row = static_cast<uint16_t>(c.first + 16);
    EXPECT_EQ(device()->screen[after_row], 0) << c.rule << ": 16 bytes a row";
  }
}

// The square covers x 100-115 and y 50-65, so x 99 and 116 are the nearest columns outside it. A
// carry out of the byte at 255 would show up in a neighbour at (104, 57) or (106, 57).
TEST_F(StampTest, PixelAt255WrapsToZeroAndLeavesItsNeighbours) {
  put_pixel(105, 57, 255);
  put_pixel(110, 60, 7);
  put_pixel(99, 57, 200);   // just left of the square
  put_pixel(116, 57, 200);  // just right of it
  stamp_square(100, 50);
  EXPECT_EQ(get_pixel(105, 57), 0);
  EXPECT_EQ(get_pixel(104, 57), 1);
  EXPECT_EQ(get_pixel(106, 57), 1);
  EXPECT_EQ(get_pixel(105, 56), 1);
  EXPECT_EQ(get_pixel(110, 60), 8);
  EXPECT_EQ(get_pixel(99, 57), 200);
  EXPECT_EQ(get_pixel(116, 57), 200);
  // 255 more squares bring every pixel back where it started.
  for (int i = 0; i < 255; ++i) stamp_square(100, 50);
  EXPECT_EQ(get_pixel(105, 57), 255);
  EXPECT_EQ(get_pixel(110, 60), 7);
  EXPECT_EQ(get_pixel(100, 50), 0);
}

TEST(BlobPaletteTest, KeyEntriesAreExact) {
  for (int s = 0; s < kBlobSets; ++s) {
    const BlobKeys k = blob_palette_keys(s);
    ASSERT_GT(k.count, 1);
    EXPECT_EQ(k.keys[0].entry, 0) << "palette " << s << " starts with entry 0";
    EXPECT_EQ(k.keys[k.count - 1].entry, 255) << "palette " << s << " ends with entry 255";
    for (int i = 0; i < k.count; ++i) {
      const BlobKey& key = k.keys[i];
      // Strictly rising entries matter beyond tidiness: make_palette divides by the distance
      // between neighbouring keys, so a repeated entry would divide by zero.
      if (i > 0) {
        ASSERT_LT(k.keys[i - 1].entry, key.entry) << "keys in order";
      }
      EXPECT_EQ(BlobPalettes[s][key.entry * 3 + 0], key.red) << "palette " << s << " entry " << int(key.entry);
      EXPECT_EQ(BlobPalettes[s][key.entry * 3 + 1], key.green) << "palette " << s << " entry " << int(key.entry);
      EXPECT_EQ(BlobPalettes[s][key.entry * 3 + 2], key.blue) << "palette " << s << " entry " << int(key.entry);
    }
    for (uint8_t v : BlobPalettes[s]) ASSERT_LE(v, 63) << "6-bit values";
    for (int c = 0; c < 3; ++c) EXPECT_EQ(BlobPalettes[s][c], 0) << "entry 0 is black";
  }
  EXPECT_EQ(BlobPalettes[2], BlobPalettes[3]);
}

// Each expected value follows from make_palette's integer formula. Entry 129 of palette 0 lies
// between keys 128 and 131, so its red is n = 23 x 2 + 0 x 1 = 46 and (2 x 46 + 3) / 6 = 15. Entry
// 61 of palette 1 covers the exact half: green is n = 9 x 2 + 10 x 2 = 38 and (76 + 4) / 8 = 10.
TEST(BlobPaletteTest, EntriesBetweenKeysLieOnTheLine) {
  struct Case {
    int set, entry;
    uint8_t red, green, blue;
    const char* rule;
  } cases[] = {
      {0, 1, 1, 1, 0, "28/29 = 0.97, 18/29 = 0.62, 10/29 = 0.34"},
      {0, 14, 14, 9, 5, "28 x 14/29 = 13.52, 18 x 14/29 = 8.69, 10 x 14/29 = 4.83"},
      {0, 129, 15, 44, 63, "23 - 23/3 = 15.33, 47 - 8/3 = 44.33"},
      {0, 226, 0, 0, 0, "a black run of eight entries (224-231) stays black"},
      {1, 61, 51, 10, 61, "halfway from (49, 9, 59) to (53, 10, 63): 51, 9.5 up to 10, 61"},
      {2, 67, 35, 53, 55, "(35, 51, 56) to (35, 55, 54) halfway"},
      {3, 248, 61, 61, 57, "6/13 of the way to white: 60.85, 61.38, 56.54"},
  };
  for (const Case& c : cases) {
    const uint8_t* e = &BlobPalettes[c.set][c.entry * 3];
    EXPECT_EQ(e[0], c.red) << "palette " << c.set << " entry " << c.entry << ": " << c.rule;
    EXPECT_EQ(e[1], c.green) << "palette " << c.set << " entry " << c.entry << ": " << c.rule;
    EXPECT_EQ(e[2], c.blue) << "palette " << c.set << " entry " << c.entry << ": " << c.rule;
  }
}

TEST(BlobTablesTest, WeightsOfEachPairSumToOne) {
  for (int s = 0; s < kBlobSets; ++s) {
    // The weights are stored in single precision, so a pair may miss 1 by a few hundred-millionths
    // once widened to double; hence the tolerance.
    EXPECT_NEAR(static_cast<double>(BlobWeights[s][0]) + BlobWeights[s][1], 1.0, 1e-7) << s;
    EXPECT_NEAR(static_cast<double>(BlobWeights[s][2]) + BlobWeights[s][3], 1.0, 1e-7) << s;
  }
  // The direction of the rounding decides a pixel: set 1 starts at X = 0.74 x 150 + 160 = 271, and
  // a weight slightly below 0.74 would truncate to 270.
  EXPECT_GT(static_cast<double>(BlobWeights[1][1]), 0.74) << "the single-precision 0.74 is a little larger";
}

class BlobRunTest : public EffectsTest {};

TEST_F(BlobRunTest, FourSetsSquareBySquare) {
  // A picture to start on: set 0 adds to it.
  std::vector<uint8_t> start(64000);
  // 7 is odd, so every row holds all 256 values, and set 0 also raises pixels that stand at 255.
  // Both loops bypass the charged accessors, so the setup uses up none of the budget.
  for (int o = 0; o < 64000; ++o) start[o] = static_cast<uint8_t>((o * 7 + o / 320) & 0xff);
  for (int o = 0; o < 64000; ++o) device()->screen[o] = start[o];

  // 512 accesses a retrace: one square (256 reads and 256 writes) ends with
  // each retrace, and a clear of the screen with 125 of them.
  constexpr uint64_t kSquareCost = 512;
  constexpr uint64_t kClearRetraces = 64000 / kSquareCost;
  // 8192 squares and 64000 / 512 = 125 retraces of clearing make 8317 retraces a set. This holds
  // only while a square costs exactly 512 accesses; any extra Screen access in the effect would
  // shift every later square off its retrace.
  constexpr uint64_t kSetRetraces = kBlobStepsPerSet + kClearRetraces;
  device()->speed = kSquareCost;
  device()->cost_count = 0;

  // Top-left corners at step 0, where the sines are 0 and the cosines 1. Set 0: X = 0.25 x 150 +
  // 160 = 197.5, cut to 197, less 8 is 189; Y = 0.34 x 90 + 100 = 130.6, cut to 130, less 8 is
  // 122.
  struct FirstSquare {
    int x, y;
  } first[kBlobSets] = {{189, 122}, {263, 141}, {248, 142}, {153, 92}};

  const uint64_t begin = retrace_count();
  std::vector<std::string> failures;
  std::vector<uint8_t> before(start);  // the screen before the last square
  uint64_t squares = 0;
  std::vector<std::pair<int, int>> path;
  int lowest_x = 320, highest_x = -1, lowest_y = 200, highest_y = -1;
  {
    RetraceWatch watch([&](const DeviceState& d) {
      const uint64_t t = d.tick - begin;  // 1-based
      // Retraces past the fourth set belong to show_title, which run_blob_trails calls at its end.
      if (t > kBlobSets * kSetRetraces || failures.size() > 10) return;
      const int s = static_cast<int>((t - 1) / kSetRetraces);
      // For example, t = 8192 is the last square of set 0 (i = 8191), t = 8317 the end of its
      // clear (i = 8316), and t = 8318 the first square of set 1 (i = 0).
      const uint64_t i = (t - 1) % kSetRetraces;  // 0-8191 squares, then the clear
      const uint8_t* screen = d.screen;
      if (i < kBlobStepsPerSet) {
        ++squares;
        // The square just stamped: its top-left pixel is the first that
        // changed, its 256 pixels went up by one and nothing else moved.
        int row = 0;
        while (row < 200 && std::memcmp(screen + row * 320, before.data() + row * 320, 320) == 0) ++row;
        // If nothing changed, row stops at 200 and o becomes 64000, that is (0, 200), which the
        // range check below reports.
        const int o = row * 320 + static_cast<int>(std::mismatch(screen + row * 320, screen + 64000, before.begin() + row * 320).first -
                                                  (screen + row * 320));
        const int x = o % 320, y = o / 320;
        // The weights of a pair sum to 1, so X stays within 160 ± 150 and Y within 100 ± 90; less
        // 8, the corner lies in 2-302 and 2-182. The early return also keeps the model update
        // below inside its 64000 bytes.
        if (x < 2 || x + 15 > 317 || y < 2 || y + 15 > 197) {
          failures.push_back("set " + std::to_string(s) + " square at (" + std::to_string(x) + ", " + std::to_string(y) + ")");
          return;
        }
        for (int r = 0; r < kBlobSquareSize; ++r)
          for (int c = 0; c < kBlobSquareSize; ++c) {
            uint8_t& b = before[o + r * 320 + c];
            b = static_cast<uint8_t>(b + 1);
          }
        if (std::memcmp(screen, before.data(), 64000) != 0)
          failures.push_back("square " + std::to_string(t) + " is not one 16x16 square raised by one");
        // The point (X, Y) is pixel (8, 8) of the square.
        path.emplace_back(x + 8, y + 8);
        lowest_x = std::min(lowest_x, x + 8);
        highest_x = std::max(highest_x, x + 8);
        lowest_y = std::min(lowest_y, y + 8);
        highest_y = std::max(highest_y, y + 8);
        if (i == 0) {
          if (y != first[s].y || x != first[s].x)
            failures.push_back("set " + std::to_string(s) + " first square at (" + std::to_string(x) + ", " +
                               std::to_string(y) + ")");
          if (!std::equal(d.palette, d.palette + 768, BlobPalettes[s].begin()))
            failures.push_back("set " + std::to_string(s) + " palette");
        }
      } else if (i == kSetRetraces - 1) {
        // Only the clear's last retrace is checked, since the earlier ones show a partly cleared
        // screen. The model then restarts from zeros for the next set.
        if (std::any_of(screen, screen + 64000, [](uint8_t v) { return v != 0; }))
          failures.push_back("set " + std::to_string(s) + " not cleared");
        before.assign(64000, 0);
      }
    });
    run_blob_trails();
  }
  device()->speed = vemo::platform::kSpeedNative;
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(squares, static_cast<uint64_t>(kBlobSets * kBlobStepsPerSet));
  // The path, step by step, from the table of which weight and which
  // divisor feed each term.
  struct Term {
    int weight, divisor;
  };
  const Term alpha{0, 0}, beta{1, 2}, gamma{2, 1}, delta{3, 3};
  // A square rejected by the range check adds no point, so the size must be right before path is
  // indexed by set and step.
  ASSERT_EQ(path.size(), static_cast<size_t>(kBlobSets * kBlobStepsPerSet));
  double closest = 1.0;
  for (int s = 0; s < kBlobSets; ++s) {
    float a = 0, b = 0, g = 0, e = 0;
    auto advance = [&](float& angle, const Term& t) {
      // The sum is formed in double and cut to float at every step, as the effect does; rounding
      // only at the end would let the two paths drift apart.
      angle = static_cast<float>(angle + 3.141592653589793 / BlobDivisors[s][t.divisor]);
    };
    for (int i = 0; i < kBlobStepsPerSet; ++i) {
      const double fx = (std::sin(a) * double{BlobWeights[s][alpha.weight]} + std::cos(b) * double{BlobWeights[s][beta.weight]}) * 150 + 160;
      const double fy = (std::sin(g) * double{BlobWeights[s][gamma.weight]} + std::cos(e) * double{BlobWeights[s][delta.weight]}) * 90 + 100;
      // Truncation picks the pixel, so a coordinate is delicate when it lies near a whole number
      // from either side. An exact whole number gives distance 0.
      closest = std::min({closest, fx - std::floor(fx), std::ceil(fx) - fx, fy - std::floor(fy), std::ceil(fy) - fy});
      const std::pair<int, int> expected(static_cast<int>(fx), static_cast<int>(fy));
      ASSERT_EQ(path[s * kBlobStepsPerSet + i], expected) << "set " << s << " step " << i;
      advance(a, alpha);
      advance(b, beta);
      advance(g, gamma);
      advance(e, delta);
    }
  }
  EXPECT_GT(closest, 1e-7) << "no point comes so close to a whole number that the evaluation order could matter";

  // Where the four paths reach, over all their steps.
  EXPECT_EQ(lowest_x, 10);
  // The bounds 310 and 190 would need both terms of a coordinate at exactly 1, so after truncation
  // the path tops out one pixel lower.
  EXPECT_EQ(highest_x, 309);
  EXPECT_EQ(lowest_y, 10);
  EXPECT_EQ(highest_y, 189);
}

TEST_F(BlobRunTest, MakesNoWaitsAndDrawsNoNumbers) {
  const uint64_t title = retraces_during(show_title);
  enter_graphics_mode();
  // Seeded after the title's own measurement, so only the run itself could change the value.
  random_seed = 99;
  // The run ends in show_title, so equal counts mean that the four sets let no retrace pass.
  EXPECT_EQ(retraces_during(run_blob_trails), title) << "only show_title waits";
  EXPECT_EQ(random_seed, 99u);
}

}  // namespace
