// The pictures whose palette carries a rule of the show: the title (text is
// drawn by flipping bit 2 of each index), the dot field's planet (dots show
// on index 0 and own entries 64-127) and the tile scatter's room (index 0 is
// the colour of the holes).
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "pictures.h"

namespace vemo::showgen {
namespace {

Fonts test_fonts() { return Fonts{VEMO_DEJAVU_DIR}; }

// Brightness as the eye sees the display (gamma-encoded Rec. 601 weights).
double brightness(Rgb c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; }

std::set<int> used_entries(const IndexedPicture& pic) {
  return std::set<int>(pic.indices.begin(), pic.indices.end());
}

// Text over any pixel of the title takes entry i ^ 4: it must stand far
// apart in brightness from the entry beneath it, wherever it is typed.
TEST(TitlePicture, EveryUsedEntryContrastsWithItsTextPartner) {
  IndexedPicture title = render_title(test_fonts());
  std::set<int> used = used_entries(title);
  ASSERT_GT(used.size(), 32u) << "the title should be a picture, not a few flat colours";
  for (int i : used) {
    double d = std::abs(brightness(title.palette[i]) - brightness(title.palette[i ^ 4]));
    EXPECT_GE(d, 0.3) << "entry " << i << " and its partner " << (i ^ 4) << " are too alike";
  }
}

// The same holds for the palette as a whole, so that any later change of
// the picture keeps its text readable.
TEST(TitlePicture, PaletteIsBuiltOfContrastingPairs) {
  Palette p = title_palette();
  for (int i = 0; i < 256; ++i)
    EXPECT_GE(std::abs(brightness(p[i]) - brightness(p[i ^ 4])), 0.3) << "entry " << i;
}

TEST(PlanetPicture, KeepsOffTheDotsEntriesAndLeavesSpaceBlack) {
  IndexedPicture planet = render_planet();
  for (int i : used_entries(planet)) EXPECT_FALSE(i >= 64 && i <= 127) << "entry " << i << " belongs to the dots";
  EXPECT_EQ(brightness(planet.palette[0]), 0.0) << "index 0 is the black of space";
  auto at = [&](int x, int y) { return planet.indices[size_t(y) * kWidth + x]; };
  struct Case {
    int x, y;
    bool shape;
    const char* rule;
  };
  const Case cases[] = {
      {160, 100, true, "the planet's centre hides the dots"},
      {130, 100, true, "so does its dark side"},
      {160, 128, true, "the near half of the ring crosses in front"},
      {70, 100, true, "the ring's outer edge reaches far out"},
      {160, 10, false, "space above the planet lets the dots show"},
      {20, 180, false, "so does the lower left"},
      {300, 60, false, "and the right, beyond the ring"},
  };
  for (const Case& c : cases) EXPECT_EQ(at(c.x, c.y) != 0, c.shape) << c.rule;
}

TEST(BallRoomPicture, IndexZeroIsBlackAndOnlyTheHoles) {
  IndexedPicture room = render_ball_room();
  EXPECT_EQ(brightness(room.palette[0]), 0.0);
  EXPECT_EQ(used_entries(room).count(0), 0u) << "index 0 is kept for the holes the tile leaves";
  // The tile that jumps (the top-left 102 x 64) holds the ball: red and
  // white entries both appear in it.
  std::set<int> tile;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 102; ++x) tile.insert(room.indices[size_t(y) * kWidth + x]);
  bool red = false, white = false;
  for (int i : tile) {
    Rgb c = room.palette[i];
    red = red || (c.r > 0.6f && c.g < 0.3f);
    white = white || (c.r > 0.8f && c.g > 0.8f && c.b > 0.8f);
  }
  EXPECT_TRUE(red && white) << "the corner tile should show the checkered ball";
}

// Every picture is a pure function of the code: two renderings agree.
TEST(Pictures, RenderTheSameEveryTime) {
  EXPECT_EQ(render_title(test_fonts()).indices, render_title(test_fonts()).indices);
  EXPECT_EQ(render_sunset().bytes(), render_sunset().bytes());
}

}  // namespace
}  // namespace vemo::showgen
