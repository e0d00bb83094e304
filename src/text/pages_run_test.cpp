// A whole show with text pages, run headless by the host in the virtual
// clock at native speed: only wait_retrace makes time pass, so the frame log
// has exactly as many lines as the script asks for retraces.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixture_show.h"
#include "main/show.h"
#include "testkit/testkit.h"

namespace fx = vemo::fixtures;

namespace {

struct LogLine {
  uint64_t tick;
  std::string mode;
  std::string crc;
};

std::vector<LogLine> read_log(const std::string& path) {
  std::vector<LogLine> out;
  std::ifstream in(path);
  LogLine l;
  while (in >> l.tick >> l.mode >> l.crc) out.push_back(l);
  return out;
}

const std::string kHost = std::string(VEMO_BINARY_DIR) + "/src/platform/vemo-play";
const std::string kShow = std::string(VEMO_BINARY_DIR) + "/src/main/vemo.exe";

// The frame-log CRC of a fixture picture shown in its own palette.
std::string picture_crc(int number) {
  const fx::Palette palette = fx::fixture_palette(number);
  std::vector<uint8_t> bytes(palette.begin(), palette.end());
  const fx::Pixels pixels = fx::fixture_picture(number);
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  return vemo::testkit::crc32_hex(bytes.data(), bytes.size());
}

// Runs the show phase of the show in `dir` under the host; its exit status.
int play(const std::string& dir, const std::string& log) {
  const std::string cmd = "'" + kHost + "' --headless --clock virtual --speed native --frame-log '" + log + "' -C '" +
                          dir + "' -- '" + kShow + "' " + kShowModeToken + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr uint64_t kReplay = fx::kFli347Frames * fx::kFli347Speed + 100;  // the animation, then the dissolve

TEST(PagesRun, TheFrameLogCountsEveryRetraceTheScriptAsksFor) {
  vemo::testkit::TempDir tmp;
  fx::FixtureOptions options;
  options.use_script_lines = true;
  options.script_lines = {
      "4444",                        // page 1: the replay, then
      "VEMO",                        //   4 glyphs
      "1111",                        //   4 more: a marker as the second line is text
      "****",                        //
      "****",                        // page 2: a page break that opens a page
      "HELLO WORLD",                 //   11 glyphs, the space included
      "",                            //   an empty line: no glyph
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ",  //   a long line keeps 24 glyphs
      "****",                        //
      "4444",                        // page 3: the replay again,
      "****",                        //   a page break after it is stepped over,
      "LAST PAGE",                   //   9 glyphs
      "****",                        //
  };                                 // then the end marker
  fx::write_fixture_show(tmp.path() + "/show", options);

  const uint64_t intro = fx::kIntroRetraces;
  const uint64_t page1 = kReplay + fx::page_retraces(8);
  const uint64_t page2 = fx::page_retraces(35);
  const uint64_t page3 = kReplay + fx::page_retraces(9);
  const uint64_t expected = intro + page1 + page2 + page3 + fx::kFinaleRetraces;

  ASSERT_EQ(play(tmp.path() + "/show", tmp.path() + "/show.log"), 0);
  const std::vector<LogLine> log = read_log(tmp.path() + "/show.log");
  ASSERT_EQ(log.size(), expected);
  for (size_t i = 0; i < log.size(); ++i) {
    ASSERT_EQ(log[i].tick, i + 1);
    ASSERT_EQ(log[i].mode, "13") << "tick " << i + 1;
  }

  // crc(t) is the frame of tick t. The title stands at the end of every
  // dissolve, and every page leaves it clean behind its erase pass.
  auto crc = [&](uint64_t tick) { return log[tick - 1].crc; };
  const uint64_t title = intro + kReplay;  // the replay's dissolve ends
  const uint64_t after1 = intro + page1;
  const uint64_t after2 = after1 + page2;
  const uint64_t title3 = after2 + kReplay;
  const uint64_t after3 = after2 + page3;
  EXPECT_EQ(crc(intro), picture_crc(112)) << "the intro ends on the title";
  EXPECT_EQ(crc(title), picture_crc(112)) << "the replay ends on the title";
  EXPECT_NE(crc(title + 3 * 8 + 25), crc(title)) << "page 1 stands in its hold";
  EXPECT_EQ(crc(after1), crc(title)) << "page 1 is erased";
  EXPECT_NE(crc(after1 + 3 * 35 + 25), crc(title)) << "page 2 stands in its hold";
  EXPECT_EQ(crc(after2), crc(title)) << "page 2 is erased";
  EXPECT_EQ(crc(title3), crc(title));
  EXPECT_EQ(crc(after3), crc(title)) << "page 3 is erased";
  for (uint64_t t = after3 + 1; t <= log.size(); ++t) ASSERT_EQ(crc(t), crc(log.size())) << "the finale stands";
  EXPECT_EQ(crc(log.size()), picture_crc(1));

  // The same data gives the same frames on every run.
  ASSERT_EQ(play(tmp.path() + "/show", tmp.path() + "/again.log"), 0);
  EXPECT_EQ(vemo::testkit::read_file(tmp.path() + "/again.log"), vemo::testkit::read_file(tmp.path() + "/show.log"));
}

}  // namespace
