// Whole runs of vemo-play with a stand-in program: the frame log line for
// line against frames computed here, both clocks, exit statuses, and a run
// cut short that leaves nothing behind.
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "display/vga.h"
#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;
namespace fs = std::filesystem;

std::string vemo_play() { return built("src/platform/vemo-play"); }
std::string program() { return built("src/main/vemo-test-program"); }


// The frame log line of a frame, computed here from the picture itself.
std::string line_for(uint64_t tick, uint8_t mode, const std::vector<uint8_t>& palette,
                     const std::vector<uint8_t>& pixels) {
  // Palette first, pixels after it, in one buffer: the checksum covers both, so a frame whose
  // pixels are right but whose colours are wrong still gives a different line.
  std::vector<uint8_t> bytes = palette;
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  char head[32];
  // The tick goes in decimal without padding, the mode as two lowercase hex digits: tick 3 in mode
  // 0x13 gives "3 13 " and then the checksum. The longest head, a 20-digit tick, takes 25 bytes
  // with its final zero, so 32 hold it.
  std::snprintf(head, sizeof head, "%llu %02x ", static_cast<unsigned long long>(tick), mode);
  return head + crc32_hex(bytes.data(), bytes.size());
}

// Each call gives a new vector, so a test can write its own dac changes into the result without
// altering the table other tests start from.
std::vector<uint8_t> default_palette() { return {kDefaultPalette.begin(), kDefaultPalette.end()}; }

// The pid a process of the run wrote (whole: it writes and then renames),
// once it is there.
int read_pid(const std::string& path) {
  // Callers go on only with a pid above 0. A file that does not appear in time gives -1, and one
  // that holds no number gives -1 or 0, so all these cases fail the same check.
  if (!wait_until([&] { return fs::exists(path); })) return -1;
  std::ifstream in(path);
  int pid = -1;
  in >> pid;
  return pid;
}

// The caller's arguments come after the defaults, and a later option overrides an earlier one: a
// test that adds "--speed 1000" runs at that speed and not at native. The caller also supplies the
// "--" that ends the host's own options.
std::vector<std::string> headless(std::vector<std::string> args) {
  // Native speed: these programs' retraces are their own waits alone.
  std::vector<std::string> argv{vemo_play(), "--headless", "--speed", "native"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The commands make four frames: two at "retrace 2", one after the poke, one after the change to
// mode 3. The expected lines are built in the same order, changing palette and pixels just as the
// program does between its retraces.
TEST(Host, FrameLogHoldsEveryRetraceAsTheProgramLeftIt) {
  TempDir dir;
  Finished r = run_program(headless({"-C", dir.path(), "--frame-log", "log", "--", program(), "mode", "13", "fill",
                                     "5", "dac", "1", "10", "20", "80", "retrace", "2", "poke", "0", "1", "retrace",
                                     "1", "mode", "3", "retrace", "1"}),
                           dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> palette = default_palette();
  // Colour 1 has its three components at bytes 3 to 5 of the palette, which is where "dac 1 10 20
  // 80" lands.
  palette[3] = 10;
  palette[4] = 20;
  // 80 is 0x50, so the mask leaves 16.
  palette[5] = 80 & 0x3f;  // the DAC keeps six bits
  // Mode 13h is 320 by 200 with a byte a pixel, which makes 64000 bytes.
  std::vector<uint8_t> pixels(64000, 5);
  // Nothing changes between the first two retraces, yet both are expected: equal frames are logged
  // again under their own tick and not folded into one line.
  std::vector<std::string> expected = {line_for(1, 0x13, palette, pixels), line_for(2, 0x13, palette, pixels)};
  pixels[0] = 1;
  expected.push_back(line_for(3, 0x13, palette, pixels));
  // Text mode: an empty screen; the DAC keeps what it was given.
  expected.push_back(line_for(4, 0x03, palette, std::vector<uint8_t>(64000, 0)));
  // Comparing whole vectors also fails on an extra line at the end, so it pins the number of
  // frames as well as their contents.
  EXPECT_EQ(lines_of(dir.path() + "/log"), expected);
}

TEST(Host, FrameLogLinesHaveTheExactForm) {
  TempDir dir;
  Finished r = run_program(headless({"--frame-log", "log", "--", program(), "mode", "13", "retrace", "12"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> log = read_file(dir.path() + "/log");
  std::string text(log.begin(), log.end());
  // Nothing but whole lines of this form, one after the other.
  std::regex line("([1-9][0-9]*) ([0-9a-f]{2}) ([0-9a-f]{8})\n");
  // The regex iterator silently steps over text that does not match, so at keeps the offset where
  // the next match has to begin. The first line, "1 13 " with eight digits and a newline, is 14
  // bytes long, so the second match must start at 14. Stray text between lines breaks that
  // equality, and stray text at the end breaks the comparison with text.size().
  size_t count = 0, at = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), at);
    at += static_cast<size_t>(it->length());
    // The ticks must run 1, 2, 3 without a gap. Twelve retraces take them into two digits, so the
    // form is tried with a longer number too.
    EXPECT_EQ(std::stoull((*it)[1]), ++count);
    EXPECT_EQ((*it)[2], "13");
  }
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(at, text.size());
}

TEST(Host, VirtualClockLosesNoFrameWhenTheRingIsFull) {
  TempDir dir;
  // Far more frames than the ring holds, published as fast as they come.
  Finished r = run_program(headless({"--frame-log", "log", "--", program(), "mode", "13", "retrace", "3000"}),
                           dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(dir.path() + "/log");
  ASSERT_EQ(lines.size(), 3000u);
  // What stands before the first space is the tick. A single lost or repeated frame would shift
  // the numbers of the lines after it, so checking line i against i + 1 finds the first place
  // where the log went wrong.
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].substr(0, lines[i].find(' ')), std::to_string(i + 1));
}

TEST(Host, SpeedLetsRetracesPassInTheMiddleOfWork) {
  TempDir dir;
  // 64000 single-byte writes at 1000 accesses a retrace: 64 retraces, the
  // k-th showing the first k * 1000 bytes written.
  Finished r = run_program(
      headless({"--speed", "1000", "--frame-log", "log", "--", program(), "mode", "13", "fill", "7"}), dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The program is given no retrace command, so the frames in this log are due to --speed alone.
  auto lines = lines_of(dir.path() + "/log");
  ASSERT_EQ(lines.size(), 64u);
  // The first two frames, one from the middle and the last stand for the rest. For k = 33 the
  // picture has 33000 pixels of colour 7 followed by 31000 still at 0; for k = 64 it is full.
  for (uint64_t k : {1, 2, 33, 64}) {
    std::vector<uint8_t> pixels(64000, 0);
    std::fill(pixels.begin(), pixels.begin() + static_cast<long>(k * 1000), 7);
    EXPECT_EQ(lines[k - 1], line_for(k, 0x13, default_palette(), pixels));
  }
}

TEST(Host, RealClockSkipsTheRetracesThatFellBeforeACall) {
  TempDir dir;
  Finished r = run_program(headless({"--clock", "real", "--frame-log", "log", "--", program(), "mode", "13", "retrace",
                                     "3", "sleep", "150", "retrace", "2"}),
                           dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(dir.path() + "/log");
  ASSERT_EQ(lines.size(), 5u) << "one frame per wait, none for the retraces slept through";
  std::vector<uint64_t> ticks;
  // stoull stops at the first space, so it reads the tick and leaves the mode and checksum alone.
  for (const auto& l : lines) ticks.push_back(std::stoull(l));
  // On the real clock the ticks need not be consecutive, so the test asks just that they grow.
  // Exact numbers would depend on how busy the machine is.
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GT(ticks[i], ticks[i - 1]);
  // 150 ms are 10.5 periods: the next wait comes at least 10 ticks later.
  EXPECT_GE(ticks[3] - ticks[2], 10u);
}

// The host hands on the exit status of what it ran, and follows the shell's habit for the two
// cases with none to hand on: 128 plus the signal number for a death by signal (137 for SIGKILL)
// and 127 for a program that cannot be started.
TEST(Host, ReturnsTheProgramsExitStatus) {
  struct Case {
    const char* rule;
    std::vector<std::string> program;
    int status;
  };
  const Case cases[] = {
      {"a normal end", {program(), "retrace", "1"}, 0},
      {"the program's own status", {program(), "exit", "3"}, 3},
      {"a program found on PATH", {"sh", "-c", "exit 5"}, 5},
      {"ended by a signal: 128 + its number", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {"a program that cannot be run", {"/nonexistent/program"}, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    // The "--" has to come before the case's program, or the "-c" meant for sh would be read as an
    // option of the host.
    std::vector<std::string> argv = headless({"--"});
    argv.insert(argv.end(), c.program.begin(), c.program.end());
    Finished r = run_program(argv, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

TEST(Host, RunsTheShowDirectorysVemoExeThere) {
  TempDir dir;
  // This relative path and dir.path() + "/show" below must name the same directory, so the test
  // counts on its working directory being the temporary one while dir lives. The other tests that
  // make a "show" directory this way do too.
  fs::create_directory("show");
  // The script records the three things the test asks about: the directory it was started in, the
  // arguments it got, and a status of 4 that could not be mistaken for the host's own success or
  // failure. With no arguments its echo writes one empty line, hence the single empty string
  // expected below.
  dir.write("show/vemo.exe", std::string("#!/bin/sh\npwd > where\necho \"$@\" > args\nexit 4\n"));
  // Without the execute bit the system would refuse to start the script.
  chmod("show/vemo.exe", 0755);
  Finished r = run_program(headless({"-C", "show"}), dir.path());
  EXPECT_EQ(r.status, 4) << r.err;
  auto where = lines_of(dir.path() + "/show/where");
  ASSERT_EQ(where.size(), 1u);
  // Both sides are made canonical because a symbolic link on the way to the temporary directory
  // can give one place two spellings.
  EXPECT_EQ(fs::canonical(where[0]), fs::canonical(dir.path() + "/show"));
  EXPECT_EQ(lines_of(dir.path() + "/show/args"), std::vector<std::string>{""}) << "vemo.exe gets no options";
}

// Status 2 is for a command line that is wrong in itself; status 1 is for one that reads well but
// names a show directory that cannot be used. The message is looked for anywhere in stderr, so the
// words around it may change without breaking the test.
TEST(Host, CommandLineMistakesAreReportedOnStderr) {
  struct Case {
    const char* rule;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"an unknown option", {"--fast"}, 2, "unknown option '--fast'"},
      {"a bad clock", {"--clock", "slow"}, 2, "--clock must be virtual or real"},
      {"--snapshot without --at", {"--snapshot", "d"}, 2, "--snapshot and --at go together"},
      {"a show directory that is not there", {"--headless", "-C", "/nonexistent/show"}, 1,
       "/nonexistent/show: No such file or directory"},
      {"a file in its place", {"--headless", "-C", "/dev/null"}, 1, "/dev/null is not a directory"},
      {"a name longer than the system takes", {"--headless", "-C", "/" + std::string(5000, 'd')}, 1,
       ": File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // headless() is not used here: its extra options would stand in front of the very arguments
    // under test.
    std::vector<std::string> argv{vemo_play()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Finished r = run_program(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Help that was asked for is no mistake: it goes to stdout with status 0.
  Finished help = run_program({vemo_play(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--frame-log FILE"), std::string::npos);
}

TEST(Host, WithoutADisplayItRunsHeadlessAndSaysSo) {
  TempDir dir;
  // The bare names at the end take both display variables out of the run's environment; an entry
  // with an "=" sets one instead. The command has no --headless, since the host is to reach that
  // decision by itself.
  Finished r = run_program({vemo_play(), "--frame-log", "log", "--", program(), "retrace", "2"}, dir.path(),
                           {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("running headless"), std::string::npos) << r.err;
  // The second "log" is the name of the file given to --frame-log.
  EXPECT_NE(r.err.find("the frame log log"), std::string::npos) << r.err;
  EXPECT_EQ(lines_of(dir.path() + "/log").size(), 2u) << "headless means the virtual clock";
}

// SDL comes with the window: a headless run starts without it, whether it
// was asked for or there is no display to open a window on. The dynamic
// linker's own account of what it loaded (LD_DEBUG) tells.
TEST(Host, AHeadlessRunLoadsNoSdl) {
  struct Case {
    const char* rule;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"--headless", {"--headless", "--speed", "native", "--frame-log", "log"}, {}},
      {"no display named", {"--speed", "native", "--frame-log", "log"}, {"DISPLAY", "WAYLAND_DISPLAY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    std::vector<std::string> argv{vemo_play()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--", program(), "retrace", "2"});
    std::vector<std::string> env = c.env;
    // The dynamic linker adds a dot and the process id to this name, so each process that inherits
    // the setting writes its own file, such as ld.4242. That is why the loop below looks for names
    // that begin with "ld.".
    env.insert(env.end(), {"LD_DEBUG=libs", "LD_DEBUG_OUTPUT=" + dir.path() + "/ld"});
    Finished r = run_program(argv, dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    int accounts = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("ld.", 0) != 0) continue;
      std::vector<uint8_t> bytes = read_file(entry.path().string());
      std::string text(bytes.begin(), bytes.end());
      // The test program inherits the setting and may leave an account too. This line keeps the
      // host's alone, found by the path it was started with, which must be the same text as
      // argv[0].
      if (text.find("initialize program: " + vemo_play()) == std::string::npos) continue;
      ++accounts;
      // An account that listed no libraries would pass the SDL check without proving anything.
      // Finding libc.so shows that loaded libraries do appear in it.
      EXPECT_NE(text.find("libc.so"), std::string::npos) << "the account names what was loaded";
      EXPECT_EQ(text.find("libSDL2"), std::string::npos) << entry.path();
    }
    // With no matching file the loop would check nothing and the case would pass, so the count is
    // part of the proof.
    EXPECT_EQ(accounts, 1) << "the dynamic linker gave its account of vemo-play";
  }
}

TEST(Host, SnapshotsAreTheChosenTicks) {
  TempDir dir;
  // Tick 1 falls before the fill and ticks 2 to 5 after it, so the pictures at 2 and 4 show colour
  // 9. The run ends at tick 5, long before 99, which is reported on stderr but does not change the
  // status.
  Finished r = run_program(headless({"--snapshot", "snaps", "--at", "2,4,99", "--", program(), "mode", "13", "retrace",
                                     "1", "fill", "9", "retrace", "4"}),
                           dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(dir.path() + "/snaps/02.png")) << "named to the width of the last tick";
  EXPECT_TRUE(fs::exists(dir.path() + "/snaps/04.png"));
  EXPECT_FALSE(fs::exists(dir.path() + "/snaps/01.png"));
  EXPECT_NE(r.err.find("tick 99"), std::string::npos) << r.err;
  // Skipping comes this late because the checks above need no ffmpeg and have already been made.
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  // ffmpeg reads the picture back: every pixel index 9 of the default palette.
  ASSERT_EQ(std::system(("ffmpeg -v error -i '" + dir.path() + "/snaps/02.png' -f rawvideo -pix_fmt rgb24 '" +
                         dir.path() + "/rgb'")
                            .c_str()),
            0);
  std::vector<uint8_t> rgb = read_file(dir.path() + "/rgb");
  // 320 by 200 pixels at three bytes each.
  ASSERT_EQ(rgb.size(), 192000u);
  // This stretches a six-bit component over eight bits by repeating its top two bits at the
  // bottom: 63 becomes 252 | 3 = 255, 32 becomes 128 | 2 = 130, and 0 stays 0.
  auto widen = [](uint8_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); };
  // Bytes 0 to 2 are the first pixel's red, green and blue; colour 9 starts at byte 27 of the
  // palette. The margin of 3 leaves room for rounding in the conversion.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[static_cast<size_t>(c)], widen(kDefaultPalette[9 * 3 + c]), 3);
}

// A run cut short, by a signal to the host or by the program's death,
// stops every process of the chain and leaves nothing behind.
struct CutShort {
  const char* rule;
  int signal_to_host;  // 0: kill the program instead
  int status;
};

class HostCutShort : public ::testing::TestWithParam<CutShort> {};

TEST_P(HostCutShort, LeavesNothingBehind) {
  const CutShort& c = GetParam();
  TempDir dir;
  fs::create_directory("show");
  // The program plays the launcher: its temporary files, a resident
  // player, then a batch file whose program never ends.
  dir.write("show/slow.bat", std::string("@echo off\r\nvemo-test-program mode 13 retrace 5 pidfile ../inner hang\r\n"));
  dir.write("show/keep.me", std::string("data"));
  Started s = start_program(headless({"-C", "show", "--frame-log", "log", "--", program(), "pidfile", "../outer",
                                      "touch", "vemoooh!.bat", "touch", "vemomuz.exe", "player", "../player",
                                      "batch", "slow.bat"}),
                            dir.path());
  int outer = read_pid(dir.path() + "/outer");
  // The batch file's program writes this pid after its five retraces and before it hangs. Once it
  // can be read, exactly five frames have been made, and the count of log lines at the end relies
  // on that.
  int inner = read_pid(dir.path() + "/inner");
  int player = read_pid(dir.path() + "/player");
  // These must stop the test and not just mark it failed: outer goes to kill() below, where -1
  // would mean every process the user may signal.
  ASSERT_GT(outer, 0);
  ASSERT_GT(inner, 0);
  ASSERT_GT(player, 0);
  // Without this check, finding no device after the run would also hold for a host that never made
  // one.
  EXPECT_FALSE(devices_of(s).empty()) << "the host's device is there meanwhile";
  if (c.signal_to_host) {
    kill(s.pid, c.signal_to_host);
  } else {
    // The host itself gets no signal here. It sees its program die by SIGKILL and reports 128 + 9
    // = 137.
    kill(outer, SIGKILL);
  }
  Finished r = finish_program(s, 30);
  EXPECT_EQ(r.status, c.status) << r.err;
  for (int pid : {outer, inner, player})
    EXPECT_FALSE(run_process_alive(pid, s.pid)) << "process " << pid << " left running";
  EXPECT_TRUE(devices_of(s).empty()) << "device left in /dev/shm";
  // A directory is listed in no particular order, so the names go into a set before they are
  // compared. The two files made by the "touch" commands must be gone, while the two that were
  // there before the run stay.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() + "/show")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"slow.bat", "keep.me"}));
  EXPECT_EQ(lines_of(dir.path() + "/log").size(), 5u) << "the frames before the end are all logged";
}

INSTANTIATE_TEST_SUITE_P(Runs, HostCutShort,
                         ::testing::Values(CutShort{"Ctrl+C", SIGINT, 128 + SIGINT},
                                           CutShort{"SIGTERM", SIGTERM, 128 + SIGTERM},
                                           CutShort{"SIGHUP", SIGHUP, 128 + SIGHUP},
                                           CutShort{"the program killed", 0, 128 + SIGKILL}),
                         [](const auto& info) {
                           // A test name may hold letters, digits and underscores alone, so
                           // "Ctrl+C" becomes "Ctrl_C". Two rules must not become equal this way,
                           // as names within a suite have to differ. The cast matters because
                           // isalnum is undefined for a negative char.
                           std::string n = info.param.rule;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A host killed outright (SIGKILL: no handler, no exit code of its own
// runs) leaves nothing behind within a few seconds: no process of the run,
// no device, none of the launcher's files, no half-written recording, no
// music directory.
struct KilledHost {
  const char* rule;
  std::string batch;                // show/run.bat, if any
  std::vector<std::string> args;    // vemo-play's, before the program
  std::vector<std::string> program; // the program's commands
  std::vector<std::string> pids;    // files the run's processes write their pids to
  bool needs_ffmpeg;
  std::string ready;                // a file that shows the run is under way (a pattern)
  bool music_dir = false;           // the run makes the music's directory in TMPDIR
};

// GoogleTest finds this by the type of its argument and prints the rule for a case. Without it, it
// would dump the raw bytes of the struct.
void PrintTo(const KilledHost& c, std::ostream* os) { *os << c.rule; }

class HostKilledOutright : public ::testing::TestWithParam<KilledHost> {};

TEST_P(HostKilledOutright, LeavesNothingBehind) {
  const KilledHost& c = GetParam();
  if (c.needs_ffmpeg && std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  fs::create_directory("show");
  // TMPDIR points here and the directory starts empty, so whatever is found in it afterwards came
  // from the run.
  fs::create_directory("tmp");
  dir.write("show/keep.me", std::string("data"));
  if (!c.batch.empty()) dir.write("show/run.bat", c.batch);
  std::vector<std::string> argv = headless({"-C", "show", "--frame-log", "log"});
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back("--");
  argv.push_back(program());
  argv.insert(argv.end(), c.program.begin(), c.program.end());
  Started s = start_program(argv, dir.path(), {"TMPDIR=" + dir.path() + "/tmp"});
  // An ASSERT that fails returns from the test at once, with a run that would not end by itself
  // still going. The killer covers those exits; finished is set after finish_program has returned,
  // and not before.
  KillUnlessFinished killer{s};
  std::vector<int> pids;
  for (const std::string& f : c.pids) {
    pids.push_back(read_pid(dir.path() + "/" + f));
    ASSERT_GT(pids.back(), 0) << f;
  }
  if (!c.ready.empty()) {
    // glob returns 0 when at least one name matches. The pattern is needed because the end of the
    // recorder's directory name is not known beforehand. Each try frees its own result.
    ASSERT_TRUE(wait_until([&] {
      glob_t found{};
      bool there = glob((dir.path() + "/" + c.ready).c_str(), 0, nullptr, &found) == 0;
      globfree(&found);
      return there;
    })) << c.ready;
  }
  // The checks before the kill make sure there is something to clean up; otherwise an empty result
  // afterwards would say nothing.
  ASSERT_FALSE(devices_of(s).empty());
  if (c.music_dir) {
    EXPECT_FALSE(fs::is_empty(dir.path() + "/tmp")) << "the music's directory goes to TMPDIR";
  }
  kill(s.pid, SIGKILL);
  finish_program(s, 30);
  killer.finished = true;

  // This lists in words what is still there, such as " process 4242; the device;", and gives an
  // empty string when nothing is. The same function serves as the condition to wait for and as the
  // failure message.
  auto left = [&] {
    std::string what;
    for (int pid : pids)
      if (run_process_alive(pid, s.pid)) what += " process " + std::to_string(pid) + ";";
    // This also catches processes that wrote no pid file, by the directory they run in.
    if (!processes_in(dir.path() + "/show").empty()) what += " a process in the show directory;";
    if (!devices_of(s).empty()) what += " the device;";
    for (const auto& e : fs::directory_iterator(dir.path() + "/show"))
      if (e.path().filename() != "keep.me" && e.path().filename() != "run.bat")
        what += " show/" + e.path().filename().string() + ";";
    for (const auto& e : fs::directory_iterator(dir.path() + "/tmp")) what += " tmp/" + e.path().filename().string() + ";";
    // The log stays in this directory by right, so leftovers are picked by the beginnings of their
    // names.
    for (const auto& e : fs::directory_iterator(dir.path()))
      for (const char* made : {"run.mp4", ".vemo-record-", ".log.part-"})
        if (e.path().filename().string().rfind(made, 0) == 0) what += " " + e.path().filename().string() + ";";
    return what;
  };
  // The guard ends the run in the host's place, after the host has gone.
  wait_until([&] { return left().empty(); });
  // Whether the wait succeeded is not looked at. Asking once more gives the answer, and on failure
  // names each thing that stayed.
  EXPECT_EQ(left(), "");
}

// An empty last pattern means that the pid files are enough to show the run is under way. The
// recording has to wait for its first part as well, since the program's pid is written before it
// has made a frame.
INSTANTIATE_TEST_SUITE_P(
    Runs, HostKilledOutright,
    ::testing::Values(
        // A show two processes below the host, making retraces as fast as it can.
        KilledHost{"a show on the ring below the interpreter",
                   "@echo off\r\nvemo-test-program pidfile ../inner mode 13 retrace 100000000\r\n",
                   {},
                   {"batch", "run.bat"},
                   {"inner"},
                   false,
                   ""},
        // The program plays the launcher: its temporary files, a resident
        // player, then a batch file whose program never ends.
        KilledHost{"the launcher's files and a resident player",
                   "@echo off\r\nvemo-test-program mode 13 retrace 5 pidfile ../inner hang\r\n",
                   {},
                   {"pidfile", "../outer", "touch", "vemoooh!.bat", "touch", "vemomuz.exe", "player", "../player",
                    "batch", "run.bat"},
                   {"outer", "player", "inner"},
                   false,
                   ""},
        // A recording under way: its half-written file and the music's
        // directory.
        KilledHost{"a recording",
                   "",
                   {"--record", "run.mp4"},
                   {"pidfile", "../outer", "mode", "13", "retrace", "100000000"},
                   {"outer"},
                   true,
                   ".vemo-record-*/part0.mp4",
                   true}),
    [](const auto& info) {
      std::string n = info.param.rule;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Any run stops within moments of a signal, whatever its sinks: a sink
// slower than the show (the recorder) keeps the ring full, and the host
// still looks up between its frames.
struct Signalled {
  const char* rule;
  int signal;
  std::vector<std::string> args;  // the sinks, besides the frame log
  bool needs_ffmpeg;
};

void PrintTo(const Signalled& c, std::ostream* os) { *os << c.rule; }

class HostSignalled : public ::testing::TestWithParam<Signalled> {};

TEST_P(HostSignalled, StopsBeforeTheShowEnds) {
  const Signalled& c = GetParam();
  if (c.needs_ffmpeg && std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  // This has to be far more than the host can get through before the signal arrives, because the
  // test proves an early stop by a log shorter than this.
  constexpr int kShowRetraces = 1000000;
  std::vector<std::string> argv = headless({"--frame-log", "log"});
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // The elements of a braced list in a loop need one common type, hence the explicit strings.
  for (const std::string& a :
       {std::string("--"), program(), std::string("pidfile"), std::string("started"), std::string("mode"),
        std::string("13"), std::string("retrace"), std::to_string(kShowRetraces)})
    argv.push_back(a);
  Started s = start_program(argv, dir.path());
  KillUnlessFinished killer{s};
  // "pidfile" is the program's first command, so the signal is sent once the program is running
  // and not while the host is still starting it.
  ASSERT_GT(read_pid(dir.path() + "/started"), 0);
  kill(s.pid, c.signal);
  Finished r = finish_program(s, 30);
  killer.finished = true;
  EXPECT_EQ(r.status, 128 + c.signal) << r.err;
  EXPECT_LT(lines_of(dir.path() + "/log").size(), static_cast<size_t>(kShowRetraces)) << "the run went on to its end";
}

// The snapshot case asks for tick 999999, one short of the show's end, so that sink is still
// waiting for its picture when the signal comes.
INSTANTIATE_TEST_SUITE_P(Runs, HostSignalled,
                         ::testing::Values(Signalled{"SIGINT to a frame log", SIGINT, {}, false},
                                           Signalled{"SIGHUP to snapshots", SIGHUP, {"--snapshot", "s", "--at", "999999"},
                                                     false},
                                           Signalled{"SIGTERM to a recording", SIGTERM, {"--record", "run.mp4"}, true},
                                           Signalled{"SIGINT to a recording", SIGINT, {"--record", "run.mkv"}, true}),
                         [](const auto& info) {
                           std::string n = info.param.rule;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Host, AFailedRecordingFailsTheRun) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  // "touch ran" comes first among the commands, so a missing file means that the program did not
  // get as far as its first step.
  Finished r = run_program(headless({"--record", "/nonexistent/dir/run.mkv", "--", program(), "touch", "ran", "mode",
                                     "13", "retrace", "3"}),
                           dir.path());
  EXPECT_EQ(r.status, 1) << "the recording it would be run for cannot be written";
  EXPECT_NE(r.err.find("cannot record to /nonexistent/dir/run.mkv: No such file or directory"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() + "/ran")) << "refused before the program starts";
}

TEST(Host, KeepsTheFilesThatWereThereBefore) {
  TempDir dir;
  fs::create_directory("show");
  // Both names are ones the launcher uses for its temporary files. This one exists before the run
  // and must survive it; the other is made during the run and must go.
  dir.write("show/vemomuz.exe", std::string("mine"));
  Finished r = run_program(headless({"-C", "show", "--", program(), "touch", "vemoooh!.bat", "exit", "0"}), dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(dir.path() + "/show/vemomuz.exe"));
  EXPECT_FALSE(fs::exists(dir.path() + "/show/vemoooh!.bat"));
}

TEST(Host, StopsTheRunsResidentProcessesAtTheEnd) {
  struct Case {
    const char* rule;
    const char* command;
  };
  const Case cases[] = {
      {"a player that registered with the device", "player"},
      {"one that left the run without registering", "stray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    Started s = start_program(headless({"--", program(), c.command, "resident.pid", "retrace", "1"}), dir.path());
    Finished r = finish_program(s);
    EXPECT_EQ(r.status, 0) << r.err;
    // The pid is read after the run has ended, which works because the file lies outside what the
    // host clears away. The main program ends normally after one retrace, so the resident process
    // is left for the host to stop.
    int pid = read_pid(dir.path() + "/resident.pid");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(run_process_alive(pid, s.pid));
  }
}

}  // namespace
