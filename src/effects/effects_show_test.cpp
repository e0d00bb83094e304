// A whole show whose pages call all four actions, run headless by the host
// in the virtual clock: its frame log is the same on every run, at native
// and at vintage speed, and at native speed it is exactly as long as the
// show's waits add up to.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixture_show.h"
#include "testkit/testkit.h"

namespace {

using namespace vemo::fixtures;
using vemo::testkit::lines_of;


// Runs the show phase of the built vemo.exe in `dir` under vemo-play and
// returns the frame log.
std::vector<std::string> frame_log(const std::string& dir, const std::string& speed, const std::string& log) {
  const std::string bin = VEMO_BINARY_DIR;
  const std::string command = "'" + bin + "/src/platform/vemo-play' --headless --clock virtual --speed " + speed +
                              " -C '" + dir + "' --frame-log '" + log + "' -- '" + bin +
                              "/src/main/vemo.exe' sisuvoima >/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": status " << status;
  return lines_of(log);
}

// Pages that start with each of the four action markers.
std::string write_show(const std::string& dir) {
  FixtureOptions options;
  options.script_lines = {"1111", "DOTS", "****", "2222", "BLOBS", "****", "3333", "TILES", "****",
                          "4444", "AGAIN", "****"};
  options.use_script_lines = true;
  const std::string show = dir + "/show";
  write_fixture_show(show, options);
  return show;
}

TEST(EffectsShow, FrameLogRepeatsWithEveryAction) {
  vemo::testkit::TempDir tmp;
  const std::string show = write_show(tmp.path());

  // At native speed only the waits make time pass: the dot field's 1664,
  // the tile scatter's 145 + 384, the replayed animation's frames, and a
  // title dissolve of 100 after every action.
  constexpr uint64_t kTitle = 100;
  constexpr uint64_t kExpected = kIntroRetraces + (1664 + kTitle) + page_retraces(4) + kTitle + page_retraces(5) +
                                 (145 + 384 + kTitle) + page_retraces(5) + (kFli347Frames * kFli347Speed + kTitle) +
                                 page_retraces(5) + kFinaleRetraces;

  for (const char* speed : {"native", "vintage"}) {
    const std::vector<std::string> first = frame_log(show, speed, tmp.path() + "/first.log");
    const std::vector<std::string> second = frame_log(show, speed, tmp.path() + "/second.log");
    if (std::string(speed) == "native") {
      EXPECT_EQ(first.size(), kExpected);
    } else {
      EXPECT_GT(first.size(), kExpected) << "the blob trails take time at the vintage speed";
    }
    ASSERT_EQ(first.size(), second.size()) << speed;
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], second[i]) << speed << " line " << i + 1;
    for (size_t i = 0; i < first.size(); ++i)
      ASSERT_EQ(first[i].rfind(std::to_string(i + 1) + " 13 ", 0), 0u) << speed << ": " << first[i];
  }
}

TEST(EffectsShow, RunsFromTheLauncherToTheFarewell) {
  // The launcher's batch file starts the show phase of the vemo.exe in the
  // show directory; the mode sets cost nothing, so the frames are those of
  // the show phase alone.
  vemo::testkit::TempDir tmp;
  const std::string show = write_show(tmp.path());
  const std::string bin = VEMO_BINARY_DIR;
  const std::string copy = "cp '" + bin + "/src/main/vemo.exe' '" + show + "/'";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  const std::vector<std::string> shown = frame_log(show, "native", tmp.path() + "/show.log");

  const std::string out = tmp.path() + "/out.txt";
  const std::string command = "'" + bin + "/src/platform/vemo-play' --headless --speed native -C '" + show + "' --frame-log '" +
                              tmp.path() + "/launcher.log' >'" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << ": status " << status;
  const std::vector<std::string> output = lines_of(out);
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.back(), "Tanks for visaing VEMO!");
  EXPECT_EQ(lines_of(tmp.path() + "/launcher.log"), shown);
}

}  // namespace
