// The whole chain, as a user starts it: vemo-play -> the launcher -> the
// command interpreter -> the show -> the finale, on the fixture show, in
// the virtual clock at native speed (so that the fixture's own count of
// retraces holds), seen through the frame log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fixture_show.h"
#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;
namespace fx = vemo::fixtures;
namespace fs = std::filesystem;


std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The frame log's mode and crc of a picture file of the fixture shown in
// mode 13h through its own palette, computed here from the fixture itself.
std::string mode_and_crc_of_picture(int number) {
  fx::Palette palette = fx::fixture_palette(number);
  std::vector<uint8_t> bytes(palette.begin(), palette.end());
  fx::Pixels pixels = fx::fixture_picture(number);
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  return "13 " + crc32_hex(bytes.data(), bytes.size());
}

Finished play(const TempDir& dir) {
  return run_program({built("src/platform/vemo-play"), "--headless", "--speed", "native", "--clock", "virtual", "-C", "show",
                      "--frame-log", "log"},
                     dir.path());
}

TEST(Chain, FixtureShowRunsToItsFinaleAndLeavesNothingBehind) {
  TempDir dir;
  fx::write_fixture_show(dir.path() + "/show");
  std::set<std::string> before = files_in(dir.path() + "/show");
  Started s = start_program({built("src/platform/vemo-play"), "--headless", "--speed", "native", "--clock", "virtual", "-C", "show",
                             "--frame-log", "log"},
                            dir.path());
  Finished r = finish_program(s);
  EXPECT_EQ(r.status, 0) << r.err;
  // The farewell is the last thing the run prints.
  const std::string farewell = "Tanks for visaing VEMO!\n";
  ASSERT_GE(r.out.size(), farewell.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - farewell.size()), farewell);

  auto log = lines_of(dir.path() + "/log");
  ASSERT_EQ(log.size(), fx::kDefaultShowRetraces);
  for (size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i].substr(0, log[i].find(' ')), std::to_string(i + 1));
  // The finale: 170 frames of the final picture, and the frame before them
  // is something else.
  const std::string final_picture = mode_and_crc_of_picture(1);
  for (size_t i = log.size() - fx::kFinaleRetraces; i < log.size(); ++i)
    EXPECT_EQ(log[i].substr(log[i].find(' ') + 1), final_picture) << "line " << i + 1;
  EXPECT_NE(log[log.size() - fx::kFinaleRetraces - 1].substr(log[0].find(' ') + 1), final_picture);
  // The title picture stands complete when the dissolve has ended.
  EXPECT_EQ(log[fx::kIntroRetraces - 1].substr(log[fx::kIntroRetraces - 1].find(' ') + 1),
            mode_and_crc_of_picture(112));

  EXPECT_EQ(files_in(dir.path() + "/show"), before) << "the launcher's files are gone, the data untouched";
  EXPECT_TRUE(processes_in(dir.path() + "/show").empty());
  EXPECT_TRUE(devices_of(s).empty()) << "the device is removed";
}

TEST(Chain, EverySpeedEndsOnTheFinalePictureAndEveryRunGivesTheSameFrames) {
  for (const char* speed : {"native", "vintage", "5000"}) {
    SCOPED_TRACE(speed);
    std::vector<std::vector<std::string>> logs;
    for (int run = 0; run < 2; ++run) {
      TempDir dir;
      fx::write_fixture_show(dir.path() + "/show");
      Finished r = run_program({built("src/platform/vemo-play"), "--headless", "--speed", speed, "-C", "show",
                                "--frame-log", "log"},
                               dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      logs.push_back(lines_of(dir.path() + "/log"));
    }
    EXPECT_EQ(logs[0], logs[1]) << "the same data gives the same frames";
    const auto& log = logs[0];
    ASSERT_GT(log.size(), fx::kFinaleRetraces);
    EXPECT_GE(log.size(), fx::kDefaultShowRetraces) << "charging the screen only adds retraces";
    // However slowly the last picture is drawn, it then stands 170 retraces.
    const std::string final_picture = mode_and_crc_of_picture(1);
    for (size_t i = log.size() - fx::kFinaleRetraces; i < log.size(); ++i)
      EXPECT_EQ(log[i].substr(log[i].find(' ') + 1), final_picture) << "line " << i + 1;
    const std::string& before = log[log.size() - fx::kFinaleRetraces - 1];
    EXPECT_NE(before.substr(before.find(' ') + 1), final_picture);
  }
}

TEST(Chain, BadDataEndsTheShowCleanlyThroughTheWholeChain) {
  struct Case {
    const char* rule;
    std::set<std::string> omit, bad;
    const char* message;
  };
  const Case cases[] = {
      {"no font", {"vemodata.007"}, {}, "Go away you svedu!\n"},
      {"no block order", {"vemodata.004"}, {}, "Go away you svedu!\n"},
      {"a title picture of the wrong size", {}, {"vemodata.112"}, "Meppois, sullon v\xc3\xa4\xc3\xa4r\xc3\xa4 pcx kuva\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    fx::FixtureOptions options;
    options.omit = c.omit;
    options.bad = c.bad;
    fx::write_fixture_show(dir.path() + "/show", options);
    std::set<std::string> before = files_in(dir.path() + "/show");
    Finished r = play(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Tanks for visaing VEMO!\n"), std::string::npos) << "the launcher still says farewell";
    EXPECT_EQ(files_in(dir.path() + "/show"), before);
  }
}

TEST(Chain, RunsFromABuildDirectoryWhoseNameHoldsAColon) {
  // The programs of a build in such a directory: PATH cannot name it (its
  // separator is the colon), so the interpreter is told of it directly and
  // finds vemo.exe there for the batch file.
  TempDir dir;
  const std::string build = dir.path() + "/build:colon";
  fs::create_directories(build + "/src/platform");
  fs::create_directories(build + "/src/main");
  fs::copy_file(built("src/platform/vemo-play"), build + "/src/platform/vemo-play");
  for (const char* program : {"vemo.exe", "vemo-cmd"})
    fs::copy_file(built(std::string("src/main/") + program), build + "/src/main/" + program);
  fx::write_fixture_show(dir.path() + "/show");
  ASSERT_FALSE(fs::exists(dir.path() + "/show/vemo.exe")) << "the show's program is the build's";
  Finished r = run_program({build + "/src/platform/vemo-play", "--headless", "--speed", "native", "--clock", "virtual",
                            "-C", "show", "--frame-log", "log"},
                           dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  size_t not_found = 0;
  for (size_t at = r.out.find("Bad command or file name"); at != std::string::npos;
       at = r.out.find("Bad command or file name", at + 1))
    ++not_found;
  EXPECT_EQ(not_found, 2u) << "only the two lines of the player, which this show lacks: " << r.out;
  EXPECT_EQ(lines_of(dir.path() + "/log").size(), fx::kDefaultShowRetraces) << "the show ran to its end";
}

// The fixture show with the real music player.
class ChainWithMusic : public ::testing::Test {
 protected:
  void SetUp() override {
    player_ = built("tools/music/vemomuz");
    music_ = built("tools/music/vemodata.911");
    if (!fs::exists(player_) || !fs::exists(music_)) GTEST_SKIP() << "the music player is not built";
    fx::FixtureOptions options;
    options.player = player_;
    options.music = music_;
    fx::write_fixture_show(dir_.path() + "/show", options);
    before_ = files_in(dir_.path() + "/show");
  }
  TempDir dir_;
  std::string player_, music_;
  std::set<std::string> before_;
};

TEST_F(ChainWithMusic, RunsToTheEndWithThePlayerStartedAndStopped) {
  Finished r = run_program({built("src/platform/vemo-play"), "--headless", "--speed", "native", "-C", "show", "--frame-log", "log"},
                           dir_.path(), {"SDL_AUDIODRIVER=dummy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Bad command or file name"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Tanks for visaing VEMO!\n"), std::string::npos) << r.out;
  EXPECT_EQ(lines_of(dir_.path() + "/log").size(), fx::kDefaultShowRetraces);
  EXPECT_EQ(files_in(dir_.path() + "/show"), before_) << "vemomuz.exe and the batch file are gone";
  EXPECT_TRUE(processes_in(dir_.path() + "/show").empty()) << "no player keeps playing";
}

TEST_F(ChainWithMusic, CtrlCInTheRealClockStopsEveryProcess) {
  Started s = start_program({built("src/platform/vemo-play"), "--headless", "--speed", "native", "--clock", "real", "-C", "show",
                             "--frame-log", "log"},
                            dir_.path(), {"SDL_AUDIODRIVER=dummy"});
  // Wait until the show is well under way: a second of the intro.
  wait_until([&] { return lines_of(dir_.path() + "/log").size() >= 70; }, 60);
  EXPECT_GE(processes_in(dir_.path() + "/show").size(), 3u) << "launcher, interpreter, show (and the player)";
  kill(s.pid, SIGINT);
  Finished r = finish_program(s, 30);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_TRUE(processes_in(dir_.path() + "/show").empty());
  EXPECT_EQ(files_in(dir_.path() + "/show"), before_);
  EXPECT_TRUE(devices_of(s).empty());
}

}  // namespace
