// The tile scatter: tile positions, the tile walk, and a whole run watched
// retrace by retrace.
#include "effects/tile_scatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

// The pairs 150/151 and 240/241 sit on either side of the first step of the truncating division,
// for the column and for the row.
TEST(TilePositionTest, FromRandomNumbers) {
  struct Case {
    int32_t r;
    int16_t column, row;
    const char* rule;
  } cases[] = {
      {0, 0, 0, "0 is the top-left corner"},
      {32767, 217, 135, "the largest number keeps the tile on the screen (218 = 320 - 102, 136 = 200 - 64)"},
      {150, 0, 0, "150 x 218 = 32700, still below 32768"},
      {151, 1, 0, "151 x 218 = 32918"},
      {240, 1, 0, "240 x 136 = 32640, still below 32768"},
      {241, 1, 1, "241 x 136 = 32776"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tile_column(c.r), c.column) << c.r << ": " << c.rule;
    EXPECT_EQ(tile_row(c.r), c.row) << c.r << ": " << c.rule;
  }
}

class TileWalkTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    enter_graphics_mode();
    // Values run from 1 to 251, so no tile byte looks like a cleared one. As 102 is no multiple of
    // 251, the rows start differently (1, 103, 205, 56), and a swapped or shifted row shows.
    for (int i = 0; i < kTileBytes; ++i) tile_[i] = static_cast<uint8_t>(1 + i % 251);
  }
  uint8_t tile_[kTileBytes];
};

TEST_F(TileWalkTest, PutAndClearCoverExactlyTheRectangle) {
  struct Case {
    int16_t x, y;
    const char* rule;
  } cases[] = {
      {0, 0, "the corner the tile is lifted from"},
      {217, 135, "the farthest place: up to column 318 and row 198"},
      {100, 30, "somewhere in the middle"},
  };
  for (const Case& c : cases) {
    enter_graphics_mode();
    screen_fill(0, 64000, 200);
    put_tile(c.x, c.y, tile_);
    const std::vector<uint8_t> s = visible_screen();
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 320; ++x) {
        const bool inside = x >= c.x && x < c.x + kTileWidth && y >= c.y && y < c.y + kTileHeight;
        const uint8_t expected = inside ? tile_[(y - c.y) * kTileWidth + (x - c.x)] : 200;
        ASSERT_EQ(s[y * 320 + x], expected) << c.rule << " at (" << x << ", " << y << ")";
      }
    // Clearing right over the tile just put means each 0 inside must come from this call, while
    // the 200s outside show that neither walk strayed.
    clear_tile(c.x, c.y);
    const std::vector<uint8_t> cleared = visible_screen();
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 320; ++x) {
        const bool inside = x >= c.x && x < c.x + kTileWidth && y >= c.y && y < c.y + kTileHeight;
        ASSERT_EQ(cleared[y * 320 + x], inside ? 0 : 200) << c.rule << " cleared, at (" << x << ", " << y << ")";
      }
  }
}

class TileRunTest : public EffectsTest {
 protected:
  // The screen as show_picture leaves it after the split fill.
  std::vector<uint8_t> shown_picture(uint64_t* retraces) {
    enter_graphics_mode();
    for (int y = 0; y < 200; ++y) {
      screen_fill(static_cast<uint16_t>(y * 320), 160, 1);
      screen_fill(static_cast<uint16_t>(y * 320 + 160), 160, 2);
    }
    // Counting starts after the fill, so the result covers the picture alone; the caller uses it
    // to find the retrace of the first placement.
    const uint64_t before = retrace_count();
    std::FILE* f = std::fopen("vemodata.006", "rb");
    EXPECT_NE(f, nullptr);
    show_picture(f);
    std::fclose(f);
    *retraces = retrace_count() - before;
    return visible_screen();
  }
};

// Works out the whole run beforehand, then compares palette and screen from a callback at the
// retraces where each is due.
TEST_F(TileRunTest, FlashesThenScatters) {
  uint64_t picture_retraces = 0;
  const std::vector<uint8_t> picture = shown_picture(&picture_retraces);
  const uint64_t title_retraces = retraces_during(show_title);

  // Where the 128 placements should go, from the same generator state.
  constexpr uint32_t kSeed = 4242;
  random_seed = kSeed;
  std::vector<std::pair<int, int>> places;
  for (int i = 0; i < kTilePlacements; ++i) {
    // Two statements fix the order, column number first, as the effect draws them; as arguments of
    // one call their order would be unspecified.
    const int32_t r1 = random_number();
    const int32_t r2 = random_number();
    places.emplace_back(tile_column(r1), tile_row(r2));
  }
  // Working out the places used up 256 numbers, so the state is wound back for the effect to draw
  // the same ones.
  random_seed = kSeed;

  // The screen expected after placement k: every earlier place cleared to
  // index 0, the tile from the picture's corner at the newest place.
  std::vector<uint8_t> tile;
  for (int y = 0; y < kTileHeight; ++y)
    tile.insert(tile.end(), picture.begin() + y * 320, picture.begin() + y * 320 + kTileWidth);
  // Carried from one placement to the next by the callback, so the holes pile up as they do on the
  // screen.
  std::vector<uint8_t> expected = picture;
  auto paint = [&](int px, int py, const uint8_t* src) {
    for (int y = 0; y < kTileHeight; ++y)
      for (int x = 0; x < kTileWidth; ++x) expected[(py + y) * 320 + px + x] = src ? src[y * kTileWidth + x] : 0;
  };

  // The last retraces are running totals of the holds: 40, 40 + 35 = 75, 75 + 70 = 145.
  struct Hold {
    uint64_t last_tick;
    uint8_t left[3], right[3];
  } holds[] = {
      {40, {32, 32, 48}, {0, 0, 0}},
      {75, {63, 63, 63}, {63, 63, 63}},
      {145, {32, 32, 48}, {48, 32, 32}},
  };

  enter_graphics_mode();
  const uint64_t begin = retrace_count();
  std::vector<std::string> failures;
  int placement = 0;
  {
    // The watch ends with this block, so the second run below is not compared with a screen
    // already painted to the end.
    RetraceWatch watch([&](const DeviceState& d) {
      const uint64_t t = d.tick - begin;
      if (t <= 145) {
        for (const Hold& h : holds) {
          // The first hold not yet over applies: retrace 40 is still checked against the first, 41
          // against the second.
          if (t > h.last_tick) continue;
          // The palette has three bytes an entry, so entry 1 starts at byte 3 and entry 2 at byte
          // 6.
          if (!std::equal(h.left, h.left + 3, d.palette + 3) || !std::equal(h.right, h.right + 3, d.palette + 6))
            failures.push_back("palette at retrace " + std::to_string(t));
          break;
        }
        if (t == 1)
          for (int o = 0; o < 64000; ++o)
            if (d.screen[o] != (o % 320 < 160 ? 1 : 2)) {
              failures.push_back("split fill at " + std::to_string(o));
              break;
            }
        return;
      }
      // Unsigned: while the picture is still coming up the difference wraps to a huge number,
      // which the upper bound below rejects.
      const uint64_t p = t - 145 - picture_retraces;  // 1-based retrace of the placements
      // Only the first retrace of each three is compared: p = 1, 4, 7 and so on to 382, which
      // gives k = 0 to 127.
      if (p < 1 || p > kTilePlacements * kTileRetracesPerPlacement || (p - 1) % kTileRetracesPerPlacement != 0) return;
      const int k = static_cast<int>((p - 1) / kTileRetracesPerPlacement);
      if (k == 0) paint(0, 0, nullptr);
      else paint(places[k - 1].first, places[k - 1].second, nullptr);
      // Painted after the clearing, as in the effect: where the new place overlaps the old one,
      // the tile must win.
      paint(places[k].first, places[k].second, tile.data());
      ++placement;
      if (!std::equal(expected.begin(), expected.end(), d.screen))
        failures.push_back("placement " + std::to_string(k + 1) + " at (" + std::to_string(places[k].first) + ", " +
                           std::to_string(places[k].second) + ")");
    });
    run_tile_scatter();
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // Without this count a run whose placements were never compared would pass with no failures.
  EXPECT_EQ(placement, kTilePlacements);
  EXPECT_EQ(draws_between(kSeed, random_seed), 256) << "two numbers a placement";

  enter_graphics_mode();
  // 384 is 128 placements of 3 retraces. The generator goes on from where the first run left it,
  // but the total does not depend on the places.
  EXPECT_EQ(retraces_during(run_tile_scatter), 145 + 384 + picture_retraces + title_retraces)
      << "holds of 40, 35 and 70 retraces, then three a placement";
}

TEST_F(TileRunTest, SameGeneratorStateSamePlaces) {
  std::vector<std::vector<uint8_t>> runs;
  for (int run = 0; run < 2; ++run) {
    // Set again for each run, because a run leaves the generator 256 draws further on.
    random_seed = 777;
    enter_graphics_mode();
    std::vector<uint8_t> last;
    {
      // The screen at the last placement, before the title comes back.
      const uint64_t begin = retrace_count();
      RetraceWatch watch([&](const DeviceState& d) {
        if (d.tick - begin == 145 + 384) last.assign(d.screen, d.screen + 64000);
      });
      run_tile_scatter();
    }
    runs.push_back(last);
  }
  // Two empty screens would compare equal, so the size check makes sure the callback did take a
  // copy.
  ASSERT_EQ(runs[0].size(), 64000u);
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(TileRunTest, LeftHalfIsFilledBeforeTheRightHalf) {
  // At 32000 accesses a retrace, the first retrace falls just after the
  // left half's 32000 bytes.
  screen_fill(0, 64000, 9);
  device()->speed = 32000;
  // Starting from zero keeps earlier accesses out of the count: 200 rows of 160 bytes then come to
  // exactly 32000.
  device()->cost_count = 0;
  const uint64_t begin = retrace_count();
  std::vector<uint8_t> first;
  {
    RetraceWatch watch([&](const DeviceState& d) {
      if (d.tick - begin == 1) first.assign(d.screen, d.screen + 64000);
    });
    run_tile_scatter();
  }
  // Put back before the assertions, since a failing ASSERT leaves the function at once and would
  // skip it.
  device()->speed = vemo::platform::kSpeedNative;
  ASSERT_EQ(first.size(), 64000u);
  // The right half must still hold the 9 from before the run; filling row by row across both
  // halves would have left 2s there.
  for (int o = 0; o < 64000; ++o) ASSERT_EQ(first[o], o % 320 < 160 ? 1 : 9) << o;
}

// The picture is opened only after the flashes, so this failure comes with the display in graphics
// and the way back to text mode is exercised.
TEST_F(TileRunTest, MissingPictureEndsTheShowCleanly) {
  expect_clean_end_without("vemodata.006", run_tile_scatter);
}

}  // namespace
