// Whole runs of the show phase under the host, headless in the virtual
// clock: the frame log shows every retrace, and strace shows which files the
// show opened, in order.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_show.h"
#include "main/show.h"
#include "testkit/testkit.h"

namespace fx = vemo::fixtures;
using vemo::testkit::crc32_hex;
using vemo::testkit::TempDir;

namespace {

const std::string kHost = std::string(VEMO_BINARY_DIR) + "/src/platform/vemo-play";
const std::string kShow = std::string(VEMO_BINARY_DIR) + "/src/main/vemo.exe";

// Runs a command line through the shell; its exit status.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_strace() { return run("strace -V >/dev/null 2>&1") == 0; }

struct LogLine {
  uint64_t tick;
  std::string mode, crc;
};

std::vector<LogLine> read_log(const std::string& path) {
  std::ifstream in(path);
  std::vector<LogLine> lines;
  LogLine l;
  while (in >> l.tick >> l.mode >> l.crc) lines.push_back(l);
  return lines;
}

// The frame-log CRC of a picture shown in its own palette.
std::string picture_crc(int number) {
  fx::Palette palette = fx::fixture_palette(number);
  std::vector<uint8_t> bytes(palette.begin(), palette.end());
  fx::Pixels pixels = fx::fixture_picture(number);
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  return crc32_hex(bytes.data(), bytes.size());
}

// The data files that strace saw the traced processes open, in order.
std::vector<std::string> opened_data_files(const std::string& trace) {
  std::ifstream in(trace);
  std::vector<std::string> names;
  const std::regex open_call(R"re(open(at)?\(.*"(vemodata\.[0-9]+)".* = [0-9]+)re");
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, open_call)) names.push_back(m[2]);
  return names;
}

class ShowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kHost.c_str(), X_OK) != 0) GTEST_SKIP() << "the host is not built: " << kHost;
  }
};

TEST_F(ShowRun, IntroOpensItsFilesInOrderAndLogsItsRetraces) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
  TempDir dir;
  fx::FixtureOptions options;
  options.title_only = true;  // the end marker alone: intro, title, finale
  fx::write_fixture_show(dir.path() + "/show", options);
  const std::string log = dir.path() + "/frames.log";
  const std::string trace = dir.path() + "/open.trace";
  const std::string command = kHost + " -C " + dir.path() + "/show --headless --clock virtual --speed native" +
                              " --frame-log " + log + " -- strace -f -qq -e trace=open,openat -o " + trace + " " +
                              kShow + " " + kShowModeToken + " >" + dir.path() + "/out.txt 2>&1";
  ASSERT_EQ(run(command), 0) << command;

  // The show opens its start-up files, then the intro's seven, then the
  // finale's picture.
  const std::vector<std::string> expected = {"vemodata.007", "vemodata.004", "vemodata.008", "vemodata.003",
                                             "vemodata.666", "vemodata.002", "vemodata.666", "vemodata.000",
                                             "vemodata.347", "vemodata.112", "vemodata.001"};
  EXPECT_EQ(opened_data_files(trace), expected);

  auto lines = read_log(log);
  const size_t anim666 = fx::kFli666Frames * fx::kFli666Speed;
  const size_t anim347 = fx::kFli347Frames * fx::kFli347Speed;
  // hold, animation, hold, animation, hold, animation, dissolve, finale
  const size_t hold1 = 0, play1 = 70, hold2 = play1 + anim666, play2 = hold2 + 70, hold3 = play2 + anim666,
               play3 = hold3 + 70, dissolve = play3 + anim347, finale = dissolve + 100;
  ASSERT_EQ(lines.size(), finale + 170);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].tick, i + 1);
    ASSERT_EQ(lines[i].mode, "13") << "tick " << i + 1;
  }
  auto all_are = [&](size_t from, size_t count, const std::string& crc) {
    for (size_t i = from; i < from + count; ++i)
      if (lines[i].crc != crc) return testing::AssertionFailure() << "tick " << i + 1 << " is " << lines[i].crc;
    return testing::AssertionSuccess();
  };
  EXPECT_TRUE(all_are(hold1, 70, picture_crc(3)));
  EXPECT_TRUE(all_are(hold2, 70, picture_crc(2)));
  EXPECT_TRUE(all_are(hold3, 70, picture_crc(0)));
  // Each animation frame stands its speed in retraces; the same file
  // played twice logs the same frames.
  for (size_t i = 0; i < anim666; ++i) {
    EXPECT_NE(lines[play1 + i].crc, picture_crc(3));
    EXPECT_EQ(lines[play1 + i].crc, lines[play2 + i].crc) << "frame " << i;
    EXPECT_EQ(lines[play1 + i].crc, lines[play1 + i - i % fx::kFli666Speed].crc);
  }
  for (size_t i = 0; i < anim347; ++i) EXPECT_EQ(lines[play3 + i].crc, lines[play3 + i - i % fx::kFli347Speed].crc);
  // The dissolve: 100 retraces, each showing more of the title, the last
  // the whole of it.
  for (size_t i = dissolve; i + 1 < finale; ++i) EXPECT_NE(lines[i].crc, lines[i + 1].crc) << "tick " << i + 1;
  EXPECT_EQ(lines[finale - 1].crc, picture_crc(112));
  EXPECT_TRUE(all_are(finale, 170, picture_crc(1)));
}

TEST_F(ShowRun, WholeChainEndsOnTheFinalPictureAndLeavesNothing) {
  // The host starts the launcher, which runs its batch file through our
  // command interpreter; the batch starts the show phase. Without a player
  // in the directory its two lines fail, and the show runs all the same.
  TempDir dir;
  const std::string show = dir.path() + "/show";
  fx::write_fixture_show(show);
  const std::string log = dir.path() + "/frames.log";
  const std::string out = dir.path() + "/out.txt";
  const std::string command = kHost + " -C " + show + " --headless --clock virtual --speed native --frame-log " + log +
                              " >" + out + " 2>" + dir.path() + "/err.txt";
  ASSERT_EQ(run(command), 0) << command;

  std::ifstream printed(out);
  std::stringstream text;
  text << printed.rdbuf();
  const std::string farewell = "Tanks for visaing VEMO!\n";
  ASSERT_GE(text.str().size(), farewell.size());
  EXPECT_EQ(text.str().substr(text.str().size() - farewell.size()), farewell);

  auto lines = read_log(log);
  ASSERT_EQ(lines.size(), fx::kDefaultShowRetraces);
  const std::string last = picture_crc(1);
  for (size_t i = lines.size() - 170; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].mode, "13");
    EXPECT_EQ(lines[i].crc, last) << "tick " << lines[i].tick;
  }
  EXPECT_NE(lines[lines.size() - 171].crc, last);

  // Neither the batch file nor the copy of the player is left.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(show)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  auto names = fx::fixture_file_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(left, names);
}

}  // namespace
