// The data files of the default show as the show itself reads them: each
// picture through the show's own loader, the script byte by byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "display/vga.h"
#include "formats/fli.h"
#include "formats/pcx.h"
#include "platform/device.h"
#include "platform/retrace.h"
#include "testkit/testkit.h"

namespace {

using vemo::testkit::palette_bytes;
using vemo::testkit::read_file;
using vemo::testkit::visible_screen;

const std::string kShow = std::string(VEMO_BINARY_DIR) + "/show/";

struct Picture {
  std::vector<uint8_t> pixels;   // 64000 palette indices
  std::vector<uint8_t> palette;  // 768 six-bit values
  double brightness(int i) const {
    return (0.299 * palette[i * 3] + 0.587 * palette[i * 3 + 1] + 0.114 * palette[i * 3 + 2]) / 63.0;
  }
  std::set<int> used() const { return std::set<int>(pixels.begin(), pixels.end()); }
  int at(int x, int y) const { return pixels[size_t(y) * 320 + x]; }
};

class DefaultShowTest : public vemo::testkit::DisplayTest {
 protected:
  // Shows a picture of the show with show_picture, as the show does.
  Picture load(const std::string& name) {
    std::FILE* f = std::fopen((kShow + name).c_str(), "rb");
    if (!f) {
      ADD_FAILURE() << kShow + name << " is missing";
      return {std::vector<uint8_t>(64000), std::vector<uint8_t>(768)};
    }
    show_picture(f);
    std::fclose(f);
    return {visible_screen(), palette_bytes()};
  }
};

// Text is typed by flipping bit 2 of the index beneath it: wherever it lands
// on the title, entry i becomes i ^ 4, and the two must be far apart.
TEST_F(DefaultShowTest, TitleTextContrastsWithEveryEntryOfThePicture) {
  Picture title = load("vemodata.112");
  std::set<int> used = title.used();
  ASSERT_GT(used.size(), 32u);
  for (int i : used)
    EXPECT_GE(std::abs(title.brightness(i) - title.brightness(i ^ 4)), 0.4)
        << "entry " << i << " and " << (i ^ 4) << " differ too little in brightness";
}

// The dots are drawn only on index 0 and in entries 64-127.
TEST_F(DefaultShowTest, DotPictureLeavesSpaceAtIndexZeroAndTheDotEntriesFree) {
  Picture planet = load("vemodata.005");
  for (int i : planet.used()) EXPECT_FALSE(i >= 64 && i <= 127) << "entry " << i << " is the dots' own";
  EXPECT_EQ(planet.brightness(0), 0.0);
  EXPECT_NE(planet.at(160, 100), 0) << "the planet hides the dots that pass behind it";
  EXPECT_EQ(planet.at(160, 5), 0) << "space lets them show";
}

// The tile scatter leaves holes of index 0: black, and no part of the
// picture itself.
TEST_F(DefaultShowTest, TileRoomKeepsIndexZeroForTheHoles) {
  Picture room = load("vemodata.006");
  EXPECT_EQ(room.brightness(0), 0.0);
  EXPECT_EQ(room.used().count(0), 0u);
}

// Every other picture is a full 320 x 200 picture with a palette of its own:
// the loader takes it without ending the show, and it is not blank.
TEST_F(DefaultShowTest, EveryPictureLoadsWithItsOwnPalette) {
  for (const char* name : {"vemodata.000", "vemodata.001", "vemodata.002", "vemodata.003"}) {
    SCOPED_TRACE(name);
    Picture p = load(name);
    EXPECT_GT(p.used().size(), 64u) << "a picture of many colours";
    EXPECT_NE(p.palette, std::vector<uint8_t>(kDefaultPalette.begin(), kDefaultPalette.end()));
  }
}

// What each retrace showed: the CRC-32 of the visible screen and palette.
void note_retrace(const vemo::platform::DeviceState& d, void* user) {
  std::vector<uint8_t> bytes(d.palette, d.palette + 768);
  bytes.insert(bytes.end(), d.screen, d.screen + 64000);
  static_cast<std::vector<std::string>*>(user)->push_back(vemo::testkit::crc32_hex(bytes.data(), bytes.size()));
}

class DefaultShowAnimations : public vemo::testkit::DisplayTest {
 protected:
  // Plays one of the show's animations once, as the show does, at a speed
  // (screen accesses a retrace); the retraces it showed.
  std::vector<std::string> play(const std::string& name, int64_t speed) {
    vemo::testkit::TempDir dir;
    dir.write(name, read_file(kShow + name));
    vemo::platform::device()->speed = speed;
    vemo::platform::device()->cost_count = 0;
    std::vector<std::string> shown;
    vemo::platform::set_retrace_observer(note_retrace, &shown);
    play_animation(1, name.c_str());
    vemo::platform::set_retrace_observer(nullptr, nullptr);
    return shown;
  }
};

// At the vintage speed every retrace of the animations shows a whole frame:
// each frame is drawn with no more screen writes than one retrace allows,
// so the retraces are exactly those of the native speed, where drawing
// takes no time, and none shows a frame cleared or half drawn.
TEST_F(DefaultShowAnimations, ShowWholeFramesAtTheVintageSpeed) {
  for (const char* name : {"vemodata.666", "vemodata.347"}) {
    std::vector<std::string> native = play(name, vemo::platform::kSpeedNative);
    std::vector<std::string> vintage = play(name, vemo::platform::kSpeedVintage);
    ASSERT_GT(native.size(), 100u) << name;
    ASSERT_EQ(vintage.size(), native.size()) << name << ": extra retraces passed while frames were drawn";
    for (size_t i = 0; i < native.size(); ++i)
      ASSERT_EQ(vintage[i], native[i]) << name << ": retrace " << i + 1 << " shows a frame half drawn";
  }
}

// The page script: CR LF lines, pages that fit the screen, every action
// marker at the head of a page, and the end marker.
TEST(DefaultShowScript, UsesEveryMarkerAndFitsTheScreen) {
  std::vector<uint8_t> bytes = read_file(kShow + "vemodata.008");
  ASSERT_FALSE(bytes.empty());
  ASSERT_LE(bytes.size(), 20480u);
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      ASSERT_LT(i + 1, bytes.size());
      ASSERT_EQ(bytes[i + 1], '\n') << "line " << lines.size() + 1 << " ends in CR LF";
      lines.push_back(line);
      line.clear();
      ++i;
    } else {
      line += char(bytes[i]);
    }
  }
  ASSERT_TRUE(line.empty()) << "nothing follows the last line end";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "\xAB\xAB\xAB\xAB") << "the script ends with its end marker";
  std::set<std::string> actions;
  int page_lines = 0;
  for (size_t n = 0; n + 1 < lines.size(); ++n) {
    const std::string& l = lines[n];
    EXPECT_LE(l.size(), 13u) << "line " << n + 1 << " fits across the screen";
    EXPECT_NE(l, "\xAB\xAB\xAB\xAB") << "no end marker before the end";
    if (l == "****") {
      page_lines = 0;
      continue;
    }
    if (page_lines == 0 && (l == "1111" || l == "2222" || l == "3333" || l == "4444")) {
      actions.insert(l);
      continue;
    }
    ++page_lines;
    EXPECT_LE(page_lines, 8) << "line " << n + 1 << " overfills its page";
  }
  EXPECT_EQ(actions, (std::set<std::string>{"1111", "2222", "3333", "4444"}));
}

}  // namespace
