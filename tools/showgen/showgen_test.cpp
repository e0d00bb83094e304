// The pictures whose palette carries a rule of the show: the title (text is
// drawn by flipping bit 2 of each index), the dot field's planet (dots show
// on index 0 and own entries 64-127) and the tile scatter's room (index 0 is
// the colour of the holes).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "pictures.h"
#include "testkit/testkit.h"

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
    EXPECT_GE(d, 0.4) << "entry " << i << " and its partner " << (i ^ 4) << " are too alike";
  }
}

// The same holds for the palette as a whole, so that any later change of
// the picture keeps its text readable.
TEST(TitlePicture, PaletteIsBuiltOfContrastingPairs) {
  Palette p = title_palette();
  for (int i = 0; i < 256; ++i)
    EXPECT_GE(std::abs(brightness(p[i]) - brightness(p[i ^ 4])), 0.4) << "entry " << i;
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
      {60, 150, false, "so does the lower left, where the dots swing"},
      {52, 40, true, "a moon hides the dots that pass behind it"},
      {4, 196, true, "the nebula fills a far corner, where no dot comes"},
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

}  // namespace
}  // namespace vemo::showgen

// The command line, as a Linux tool's: help on stdout, errors on stderr,
// 0 done, 1 a failure, 2 a command line not understood.
namespace vemo::showgen {
namespace {

int run_showgen(const std::string& args, std::string* output) {
  return testkit::shell(std::string(VEMO_SHOWGEN) + " " + args + " 2>&1", output);
}

TEST(ShowgenCommand, AnswersAsALinuxTool) {
  struct Case {
    std::string args;
    int status;
    std::string says;
    const char* rule;
  };
  const Case cases[] = {
      {"--help", 0, "Usage: showgen", "help is asked for"},
      {"", 2, "no output directory", "the output directory is required"},
      {"--frobnicate /tmp", 2, "unknown option '--frobnicate'", "unknown options are refused"},
      {"--only nothing /tmp", 2, "no item named 'nothing'", "only known items can be chosen"},
      {"--jobs 0 /tmp", 2, "--jobs wants a number", "a thread count must be positive"},
      {"a b", 2, "more than one output directory", "one output directory"},
      {"--only title /proc/no-such-dir/x", 1, "cannot create directory", "a failure to write is reported"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run_showgen(c.args, &out), c.status) << c.rule << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.rule << ": " << out;
  }
}

// The frames do not depend on how many threads render them: one thread and
// four give the same files, byte for byte.
TEST(ShowgenCommand, TheFramesDoNotDependOnTheNumberOfThreads) {
  testkit::TempDir dir;
  std::string out;
  ASSERT_EQ(run_showgen("--only torus --jobs 1 " + dir.path() + "/one", &out), 0) << out;
  ASSERT_EQ(run_showgen("--only torus --jobs 4 " + dir.path() + "/four", &out), 0) << out;
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/one/torus")) {
    std::string name = entry.path().filename().string();
    EXPECT_EQ(testkit::read_file(entry.path().string()), testkit::read_file(dir.path() + "/four/torus/" + name))
        << name;
    ++compared;
  }
  EXPECT_GT(compared, 10);
}

TEST(ShowgenCommand, AMissingTypefaceIsAFailureNamingTheFile) {
  testkit::TempDir dir;
  std::string out;
  EXPECT_EQ(run_showgen("--only title --fonts /no-such-fonts " + dir.path(), &out), 1);
  EXPECT_NE(out.find("/no-such-fonts/DejaVuSans-Bold.ttf"), std::string::npos) << out;
}

}  // namespace
}  // namespace vemo::showgen
