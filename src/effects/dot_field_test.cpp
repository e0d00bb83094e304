// The rotating dot field: its tables, patterns, frame step and whole run.
#include "effects/dot_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "effects/effects_testkit.h"
#include "effects/random.h"
#include "formats/pcx.h"
#include "platform/device.h"

using vemo::effects_test::draws_between;
using vemo::effects_test::EffectsTest;
using vemo::effects_test::RetraceWatch;
using vemo::effects_test::retraces_during;
using vemo::platform::device;
using vemo::platform::DeviceState;
using vemo::testkit::ProcessEnded;
using vemo::testkit::StdoutCapture;
using vemo::testkit::visible_screen;

namespace {

// These tests call run_dot_field as a whole, so they need the picture files and buffers that
// EffectsTest prepares; tests of single steps use DotStepTest, which needs no files.
class DotFieldTest : public EffectsTest {};

// Restates the row-to-radius rule because the effect's own helper has internal linkage: row 2
// gives 51 and row 100 gives 149.
int radius(int r) { return r == 0 ? 50 : r + 49; }

TEST(DotTablesTest, ColumnAnglesAccumulateInSinglePrecision) {
  const std::array<float, kAngleSteps> a = dot_column_angles();
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_EQ(static_cast<double>(a[64]), 1.5707954168319702) << "a_64 lies below pi/2";
  EXPECT_LT(static_cast<double>(a[64]), M_PI / 2);
  EXPECT_NEAR(M_PI / 2 - static_cast<double>(a[64]), 9.1e-7, 0.05e-7);
  // Each angle is recomputed from the stored one before it, with the sum taken in double and
  // rounded once to float. Multiplying the step by k instead would lose the accumulated drift.
  for (int k = 1; k < kAngleSteps; ++k)
    ASSERT_EQ(a[k], static_cast<float>(static_cast<double>(a[k - 1]) + 0.02454369260617026)) << k;
}

TEST(DotTablesTest, SineTablePeaksAreTruncated) {
  build_dot_tables();
  struct Case {
    int k;
    int16_t value;
    const char* rule;
  } cases[] = {
      {0, 0, "sin 0"},
      {64, 255, "a_64 is just below pi/2, so 256 sin a_64 truncates to 255"},
      {128, 0, "near pi the product is below 1 and truncates to 0"},
      {192, -255, "truncation is toward zero: -255, not -256"},
  };
  for (const Case& c : cases) EXPECT_EQ(SineTable[c.k], c.value) << c.rule;
}

// OrbitTable rounds the sine to float before multiplying, unlike SineTable. sin(a_64) is short of
// 1 by about 4e-13, too little for a float to hold, so it becomes exactly 1 and the full radius
// survives the truncation.
TEST(DotTablesTest, OrbitTable) {
  build_dot_tables();
  for (int k = 0; k < kAngleSteps; ++k) ASSERT_EQ(OrbitTable[0][k], OrbitTable[1][k]) << "rows 0 and 1 both have radius 50";
  for (int r = 0; r < kOrbitRows; ++r) {
    EXPECT_EQ(OrbitTable[r][0], 0) << r;
    EXPECT_EQ(OrbitTable[r][64], radius(r)) << "the single-precision sine is exactly 1 at column 64, row " << r;
    EXPECT_EQ(OrbitTable[r][128], 0) << r;
    EXPECT_EQ(OrbitTable[r][192], -radius(r)) << "and exactly -1 at column 192, row " << r;
    for (int k = 0; k < kAngleSteps; ++k) ASSERT_LE(std::abs(OrbitTable[r][k]), radius(r)) << r << "," << k;
  }
  // Row 80 has radius 129, and with exact angles 129 times the sine is about -57.9999, so the
  // small drift of the column angles decides between -57 and -58.
  EXPECT_EQ(OrbitTable[80][147], -58) << "angles exactly k pi/128 would give -57";
  EXPECT_EQ(OrbitTable[100][32], 105) << "149 sin(pi/4) = 105.36";
}

TEST(DotPatternTest, WavePatternsZeroAndOne) {
  struct Case {
    int dot;
    uint16_t radius_row;
    const char* rule;
  } rows[] = {
      {0, 50, "sin 0"}, {1, 53, ""}, {2, 56, ""}, {3, 59, ""}, {4, 62, ""}, {5, 65, ""},
      {184, 5, "the wave angle accumulated in single precision; exact angles would give 4"},
  };
  for (int n : {0, 1}) {
    random_seed = 77;
    init_dot_pattern(n);
    EXPECT_EQ(random_seed, 77u) << "pattern " << n << " draws no numbers";
    for (const Case& c : rows) EXPECT_EQ(DotField[c.dot].radius_row, c.radius_row) << "pattern " << n << " dot " << c.dot << " " << c.rule;
    for (int i = 0; i < kDotCount; ++i) {
      ASSERT_EQ(DotField[i].height, i);
      // The sine comes closest to 1 at dot 25, where 50 + 50 sin is about 99.99, so the wave
      // patterns stop at row 99.
      ASSERT_LE(DotField[i].radius_row, 99);
    }
  }

  init_dot_pattern(0);
  for (int i = 0; i < kDotCount; ++i) {
    ASSERT_EQ(DotField[i].orbit_angle, 101 * i / 200) << i;
    ASSERT_EQ(DotField[i].spin, 0) << i;
  }

  init_dot_pattern(1);
  // Pattern 1 truncates 128 + 128 sin: dot 1 has 135.96 and gets 135, dot 25 has 255.98 and gets
  // 255, dot 74 has 0.76 and gets 0. A sine of exactly 1 would give 256, which wraps to 0 in the
  // byte.
  struct Orbit {
    int dot;
    uint8_t orbit_angle;
  } orbits[] = {{0, 128}, {1, 135}, {25, 255}, {74, 0}};
  for (const Orbit& o : orbits) EXPECT_EQ(DotField[o.dot].orbit_angle, o.orbit_angle) << "dot " << o.dot;
  for (int i = 0; i < kDotCount; ++i) ASSERT_EQ(DotField[i].spin, DotField[i].orbit_angle) << i;
}

TEST(DotPatternTest, RandomPatternsTwoAndThree) {
  // From seed 1 the draws are 346, 130, 10982, 1090, ...
  random_seed = 1;
  init_dot_pattern(2);
  EXPECT_EQ(draws_between(1, random_seed), 400) << "pattern 2 draws r1 and r2 for every dot";
  EXPECT_EQ(DotField[0].orbit_angle, 2) << "346 x 256 / 32768";
  EXPECT_EQ(DotField[0].radius_row, 0) << "130 x 101 / 32768";
  EXPECT_EQ(DotField[1].orbit_angle, 85) << "10982 x 256 / 32768";
  EXPECT_EQ(DotField[1].radius_row, 3) << "1090 x 101 / 32768";
  for (int i = 0; i < kDotCount; ++i) {
    ASSERT_EQ(DotField[i].spin, DotField[i].orbit_angle);
    // A draw of 32767 gives 32767 x 101 / 32768 = 100 after truncation, the last row of
    // OrbitTable; a larger row would index past the table.
    ASSERT_LE(DotField[i].radius_row, 100);
    ASSERT_EQ(DotField[i].height, i);
  }

  random_seed = 1;
  init_dot_pattern(3);
  EXPECT_EQ(draws_between(1, random_seed), 200) << "pattern 3 draws one number a dot";
  EXPECT_EQ(DotField[0].radius_row, 1) << "346 x 101 / 32768";
  EXPECT_EQ(DotField[1].radius_row, 0) << "130 x 101 / 32768";
  EXPECT_EQ(DotField[2].radius_row, 33) << "10982 x 101 / 32768";
  for (int i = 0; i < kDotCount; ++i) {
    ASSERT_EQ(DotField[i].orbit_angle, i);
    ASSERT_EQ(DotField[i].spin, DotField[i].radius_row);
  }
}

// After a pattern change the old dots are still on the screen, and last_offset is the only record
// of where. If init_dot_pattern reset it, the next step could not erase them.
TEST(DotPatternTest, LeavesLastOffsetAlone) {
  for (int i = 0; i < kDotCount; ++i) DotField[i].last_offset = static_cast<uint16_t>(1000 + i);
  for (int n = 0; n < 4; ++n) {
    init_dot_pattern(n);
    for (int i = 0; i < kDotCount; ++i) ASSERT_EQ(DotField[i].last_offset, 1000 + i) << "pattern " << n;
  }
}

class DotStepTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    enter_graphics_mode();
    build_dot_tables();
    init_dot_pattern(0);
    // DotField is global and init_dot_pattern keeps last_offset, so without this the first step
    // would erase pixels remembered from an earlier test.
    for (Dot& d : DotField) d.last_offset = 0;
  }
};

TEST_F(DotStepTest, FirstStepOfPatternZeroOnABlackScreen) {
  put_pixel(0, 0, 9);  // the first step clears it: every last_offset is 0
  step_dot_field();
  // Dot 199 starts at orbit angle 101 x 199 / 200 = 100 on row 40, radius 89, which gives a
  // displacement of 56. So x = (255 x 56 >> 8) + 160 = 215 and y = (255 x 99 >> 8) + 100 = 198.
  // Its colour is 64 + OrbitTable[14][50] = 64 + 59 = 123.
  struct Case {
    int dot;
    int x, y;
    int colour;  // -1: any colour of the ramp
    const char* rule;
  } cases[] = {
      {0, 160, 0, 64, "y = (-25500 >> 8) + 100 = 0; a truncating division would give 1"},
      {1, 160, 1, -1, ""},
      {2, 161, 2, -1, ""},
      {199, 215, 198, 123, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DotField[c.dot].last_offset, c.y * 320 + c.x) << "dot " << c.dot << " " << c.rule;
    const uint8_t p = get_pixel(static_cast<int16_t>(c.x), static_cast<int16_t>(c.y));
    if (c.colour >= 0) {
      EXPECT_EQ(p, c.colour) << "dot " << c.dot;
    }
    EXPECT_GE(p, 64) << "dot " << c.dot;
    EXPECT_LE(p, 127) << "dot " << c.dot;
  }
  EXPECT_EQ(get_pixel(0, 0), 0) << "the unconditional erase at offset 0";
  EXPECT_EQ(DotField[0].orbit_angle, 1);
  EXPECT_EQ(DotField[0].spin, 1);
  EXPECT_EQ(DotField[199].orbit_angle, 101);
}

TEST_F(DotStepTest, PlacesThatAreNotFree) {
  struct Case {
    const char* rule;
    bool fill_first_place;
    uint8_t radius_row, orbit_angle, spin;
    int16_t height;
  } cases[] = {
      // Dot 0 of pattern 0 goes to (160, 0); a picture pixel there stops it.
      {"a pixel that is not 0 is never drawn over", true, 50, 0, 0, 0},
      // X0 = 149, Y0 = -100, S = 255, C = 0: (259, 248), below the screen.
      {"a place off the screen draws nothing", false, 100, 64, 64, 0},
  };
  for (const Case& c : cases) {
    enter_graphics_mode();
    init_dot_pattern(0);
    // The values follow the member order of Dot, which is not the order of Case. Offset 500 is 1 x
    // 320 + 180, the pixel filled on the next line.
    DotField[0] = {c.orbit_angle, c.height, c.radius_row, c.spin, 500};
    put_pixel(180, 1, 77);  // the pixel at offset 500
    if (c.fill_first_place) put_pixel(160, 0, 5);
    step_dot_field();
    // A dot that draws nothing must forget its old offset, or its next step would erase a pixel
    // that another dot may have taken since.
    EXPECT_EQ(DotField[0].last_offset, 0) << c.rule;
    EXPECT_EQ(get_pixel(180, 1), 0) << c.rule << ": the last pixel is erased first";
    if (c.fill_first_place) {
      EXPECT_EQ(get_pixel(160, 0), 5) << c.rule;
    }
  }
}

TEST_F(DotStepTest, ADotOnItsOwnLastPixelIsDrawnAgain) {
  // Orbit 127 on row 0 gives X0 = 1, orbit 128 gives 0; at height 100 and
  // spin 0 then 1 both steps land on the centre (160, 100). Every dot starts
  // alike, so only dot 0 finds the pixel free.
  for (Dot& d : DotField) d = {127, 100, 0, 0, 0};
  const uint16_t centre = 100 * 320 + 160;
  step_dot_field();
  EXPECT_EQ(DotField[0].last_offset, centre);
  // Orbit angle 127 halves to column 63, where the ramp table holds 62, so the colour is 126;
  // angle 128 halves to column 64 and gives 64 + 63 = 127.
  EXPECT_EQ(get_pixel(160, 100), 64 + OrbitTable[14][63]);
  for (int i = 1; i < kDotCount; ++i) ASSERT_EQ(DotField[i].last_offset, 0) << "two dots never share a pixel";
  // Dot 0 comes first in the array, so it erases and redraws the centre before the others test it.
  // Were the test made before the erase, the dot would be blocked by its own pixel and vanish in
  // every other step.
  step_dot_field();
  EXPECT_EQ(DotField[0].last_offset, centre) << "erased first, so the place is free again";
  EXPECT_EQ(get_pixel(160, 100), 127) << "the colour of orbit angle 128";
  for (int i = 1; i < kDotCount; ++i) ASSERT_EQ(DotField[i].last_offset, 0);
}

TEST_F(DotStepTest, NeverChangesThePicture) {
  // A picture with holes of index 0 in a grid: dots appear only in the
  // holes, and every other pixel keeps its value (pixel (0, 0) apart).
  std::vector<uint8_t> picture(64000);
  // The cells are 4 pixels wide and 3 high, and one in three is a hole. The other pixels hold 1 to
  // 200, which takes in the ramp 64-127, so a value alone does not tell a dot from the picture;
  // the recorded offsets do.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) picture[y * 320 + x] = ((x / 4 + y / 3) % 3 == 0) ? 0 : static_cast<uint8_t>(1 + (x + y) % 200);
  picture[0] = 0;
  for (int o = 0; o < 64000; ++o) Screen[static_cast<uint16_t>(o)] = picture[o];
  int drawn = 0;
  for (int step = 0; step < 300; ++step) {
    step_dot_field();
    std::vector<bool> offsets(65536);
    // Offsets stay distinct because a drawn dot leaves a non-zero pixel that stops later dots, and
    // a dot not yet moved still holds its old pixel, so its later erase cannot hit a newly drawn
    // one.
    for (const Dot& d : DotField)
      if (d.last_offset) {
        ASSERT_FALSE(offsets[d.last_offset]) << "two dots share a pixel in step " << step;
        offsets[d.last_offset] = true;
        ++drawn;
      }
    const std::vector<uint8_t> now = visible_screen();
    for (int o = 1; o < 64000; ++o) {
      if (picture[o] != 0) ASSERT_EQ(now[o], picture[o]) << "picture pixel " << o << " changed in step " << step;
      else if (offsets[o]) ASSERT_TRUE(now[o] >= 64 && now[o] <= 127) << o;
      else ASSERT_EQ(now[o], 0) << "a pixel left behind at " << o << " in step " << step;
    }
  }
  // Without this the test would also pass if no dot ever found a hole.
  EXPECT_GT(drawn, 0);
}

TEST_F(DotFieldTest, WholeRun) {
  // The picture as show_picture leaves it, for comparison.
  std::FILE* f = std::fopen("vemodata.005", "rb");
  ASSERT_NE(f, nullptr);
  show_picture(f);
  std::fclose(f);
  const std::vector<uint8_t> picture = visible_screen();
  const std::vector<uint8_t> picture_palette = vemo::testkit::palette_bytes();
  // The waits of show_picture and show_title are measured here, so that the observer can number
  // the dot field's own waits and the total at the end can be checked.
  const uint64_t picture_retraces = retraces_during([] {
    std::FILE* g = std::fopen("vemodata.005", "rb");
    show_picture(g);
    std::fclose(g);
  });
  const uint64_t title_retraces = retraces_during(show_title);

  enter_graphics_mode();
  random_seed = 12345;
  const uint64_t start = retrace_count();
  int watched = 0;
  uint64_t dot_ticks = 0;
  std::vector<std::string> failures;
  {
    RetraceWatch watch([&](const DeviceState& d) {
      // The subtraction is unsigned: while the picture is still being shown it wraps to a huge
      // number or gives 0, and the range check below drops both, as it drops the title's waits.
      const uint64_t k = d.tick - start - picture_retraces;  // k-th wait of the dot field
      if (k < 1 || k > kDotFieldSteps) return;
      dot_ticks = k;
      // Before step k: the screen shows step k-1 and the pattern has
      // changed if step k-1 was the last of a pattern.
      if (k == 1) {
        const struct {
          int entry;
          uint8_t rgb[3];
        } stated[] = {{64, {0, 0, 32}}, {95, {31, 31, 47}}, {127, {63, 63, 63}}};
        for (const auto& e : stated)
          if (!std::equal(e.rgb, e.rgb + 3, d.palette + e.entry * 3)) failures.push_back("entry " + std::to_string(e.entry));
        for (int e = 0; e < 64; ++e) {
          const uint8_t expected[3] = {static_cast<uint8_t>(e), static_cast<uint8_t>(e), static_cast<uint8_t>(e / 2 + 32)};
          for (int c = 0; c < 3; ++c)
            if (d.palette[(64 + e) * 3 + c] != expected[c]) failures.push_back("ramp entry " + std::to_string(64 + e));
        }
        // Palette bytes 192 to 383 are the ramp, entries 64-127; the rest must still be the
        // picture's.
        for (int i = 0; i < 768; ++i)
          if ((i < 64 * 3 || i >= 128 * 3) && d.palette[i] != picture_palette[i])
            failures.push_back("picture palette byte " + std::to_string(i));
      }
      // Dot 1 starts pattern 0 at orbit angle 0, and 383 steps bring it to 383 mod 256 = 127. One
      // more step would give 128, so the 135 expected at the next wait can only come from pattern
      // 1.
      if (k == 384 && DotField[1].orbit_angle != 127) failures.push_back("pattern changed early");
      if (k == 385 && (DotField[1].orbit_angle != 135 || DotField[74].orbit_angle != 0))
        failures.push_back("pattern 1 not set after step 384");
      if (k == 769 && draws_between(12345, random_seed) != 400) failures.push_back("pattern 2 not set after step 768");
      if (k == 768 && random_seed != 12345) failures.push_back("pattern 2 drew early");
      if (k == 1153 && (draws_between(12345, random_seed) != 600 || DotField[5].orbit_angle != 5))
        failures.push_back("pattern 3 not set after step 1152");
      // Every pixel that is not the picture's is a dot of the last step.
      const bool check_pixels = k == 1 || k == 2 || (k % 384 <= 2) || k == kDotFieldSteps;
      // This holds at waits 1 and 2, at three waits each from 384, 768, 1152 and 1536, and at
      // 1664: 2 + 12 + 1 = 15. Wait 1664 shows the frame of step 1663.
      if (check_pixels) {
        ++watched;
        std::vector<bool> offsets(65536);
        for (const Dot& dot : DotField)
          if (dot.last_offset) offsets[dot.last_offset] = true;
        for (int o = 1; o < 64000; ++o) {
          const uint8_t now = d.screen[o];
          const bool dot_here = offsets[o];
          if (k == 1 && dot_here) failures.push_back("offsets before the first step");
          // Where a dot is recorded, the picture must have index 0 and the screen a ramp colour;
          // elsewhere the screen must equal the picture. This also holds just after a pattern
          // change, because the old offsets are kept.
          if (dot_here ? (picture[o] != 0 || now < 64 || now > 127) : now != picture[o]) {
            failures.push_back("step " + std::to_string(k - 1) + " pixel " + std::to_string(o));
            break;
          }
        }
      }
    });
    run_dot_field();
  }
  // The observer only collects messages; they are reported once the run is over and the watch is
  // gone.
  for (const std::string& s : failures) ADD_FAILURE() << s;
  EXPECT_EQ(dot_ticks, static_cast<uint64_t>(kDotFieldSteps)) << "one wait before every step";
  EXPECT_EQ(watched, 15) << "steps 0, 1, 2 of every pattern and the last";
  EXPECT_EQ(draws_between(12345, random_seed), 600) << "a run draws 600 numbers";

  enter_graphics_mode();
  EXPECT_EQ(retraces_during(run_dot_field), kDotFieldSteps + picture_retraces + title_retraces)
      << "1664 waits of its own";
}

// The picture is opened before anything else in the effect, so its absence must end the run there.
TEST_F(DotFieldTest, MissingPictureEndsTheShowCleanly) {
  expect_clean_end_without("vemodata.005", run_dot_field);
}

}  // namespace
