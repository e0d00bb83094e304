// A run of vemo-play and its processes under faults from outside: several
// runs of one show directory at once, a stopped guard, Ctrl+Z, a full
// /dev/shm, every process of the run killed by the host's name, and a
// progress line wider than its terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_show.h"
#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;
namespace fs = std::filesystem;
namespace fx = vemo::fixtures;

std::string vemo_play() { return built("src/platform/vemo-play"); }
std::string program() { return built("src/main/vemo-test-program"); }
bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// The pid a process of the run wrote (whole: it writes and then renames),
// once it is there.
int read_pid(const std::string& path) {
  if (!wait_until([&] { return fs::exists(path); })) return -1;
  std::ifstream in(path);
  int pid = -1;
  in >> pid;
  return pid;
}

std::string text_of(const std::string& path) {
  std::vector<uint8_t> b = read_file(path);
  return std::string(b.begin(), b.end());
}

std::string comm_of(int pid) {
  std::string name = text_of("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The state letter of a process ('T' stopped), or 0 when it is gone.
char state_of(int pid) {
  std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// The command line, its arguments joined by spaces, as pkill -f reads it.
std::string command_line_of(int pid) {
  std::string line = text_of("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

std::vector<int> children_of(int pid) {
  std::istringstream in(text_of("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<int> pids;
  for (int child; in >> child;) pids.push_back(child);
  return pids;
}

// Every process below `pid`, children first.
std::vector<int> descendants_of(int pid) {
  std::vector<int> all = children_of(pid);
  for (size_t i = 0; i < all.size(); ++i)
    for (int grandchild : children_of(all[i])) all.push_back(grandchild);
  return all;
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// A fixture show with the built player and its music.
void write_show_with_music(const std::string& dir) {
  fx::FixtureOptions options;
  options.player = built("tools/music/vemomuz");
  options.music = built("tools/music/vemodata.911");
  fx::write_fixture_show(dir, options);
}

std::vector<std::string> play_fixture(const std::string& log, const std::string& clock = "virtual") {
  return {vemo_play(), "--headless", "--speed", "native", "--clock", clock, "-C", "show", "--frame-log", log};
}

std::string refusal(const std::string& show) {
  return "vemo-play: " + fs::canonical(show).string() +
         " is being played by another run: one run of a show directory at a time\n";
}

// Ten runs of one show directory started at once: each either plays the
// whole show, as a run alone does (every frame, the player copied, the
// farewell), or is refused at once with one line and status 1. None plays
// nothing and says it did.
TEST(RunFaults, TenRunsOfOneShowAtOnceEachPlayWhollyOrAreRefused) {
  TempDir dir;
  write_show_with_music(dir.path() + "/show");
  const std::set<std::string> before = listing(dir.path() + "/show");
  Finished alone = run_program(play_fixture("alone.log"), dir.path());
  ASSERT_EQ(alone.status, 0) << alone.err;
  const std::vector<std::string> frames = lines_of(dir.path() + "/alone.log");
  ASSERT_EQ(frames.size(), fx::kDefaultShowRetraces);
  ASSERT_NE(alone.out.find("Tanks for visaing VEMO!"), std::string::npos) << alone.out;

  constexpr int kRuns = 10;
  std::vector<Started> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(start_program(play_fixture("run" + std::to_string(i) + ".log"), dir.path()));
  int played = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    Finished r = finish_program(runs[static_cast<size_t>(i)]);
    const std::string log = dir.path() + "/run" + std::to_string(i) + ".log";
    if (r.status == 1) {
      EXPECT_EQ(r.err, refusal(dir.path() + "/show"));
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(log)) << "refused before anything was opened";
      continue;
    }
    ++played;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, alone.out) << "the batch's copy, the player and the farewell, as alone";
    EXPECT_EQ(lines_of(log), frames) << "the whole show";
  }
  EXPECT_GE(played, 1);
  EXPECT_EQ(listing(dir.path() + "/show"), before) << "nothing left in the show directory";
}

// A second run while the first plays is refused at once, and the first's
// files are untouched by it.
TEST(RunFaults, ASecondRunIsRefusedAtOnceAndTouchesNothingOfTheFirst) {
  TempDir dir;
  write_show_with_music(dir.path() + "/show");
  Started first = start_program(play_fixture("first.log", "real"), dir.path());
  KillUnlessFinished killer{first};
  // Under way: the launcher has written its batch file and the batch has
  // copied the player.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() + "/show/vemomuz.exe"); }));
  const std::vector<uint8_t> batch = read_file(dir.path() + "/show/vemoooh!.bat");
  ASSERT_FALSE(batch.empty());
  Finished second = run_program(play_fixture("second.log"), dir.path(), {}, 20);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, refusal(dir.path() + "/show"));
  EXPECT_EQ(read_file(dir.path() + "/show/vemoooh!.bat"), batch);
  EXPECT_TRUE(fs::exists(dir.path() + "/show/vemomuz.exe"));
  EXPECT_TRUE(process_alive(first.pid));
  kill(first.pid, SIGINT);
  Finished r = finish_program(first, 30);
  killer.finished = true;
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  // Once the first has ended, the directory is free again.
  Finished third = run_program(play_fixture("third.log"), dir.path());
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(lines_of(dir.path() + "/third.log").size(), fx::kDefaultShowRetraces);
}

// The guard stopped from outside (kill -STOP) does not hold up the host's
// end, whether the show ends by itself or a signal ends it.
TEST(RunFaults, AStoppedGuardDoesNotHoldUpTheHostsEnd) {
  struct Case {
    const char* rule;
    std::vector<std::string> commands;  // the program's, after its pidfile
    int signal;                         // sent to the host; 0: none
    int status;
  };
  const Case cases[] = {
      {"the show's own end", {"sleep", "2000", "retrace", "2"}, 0, 0},
      {"Ctrl+C", {"hang"}, SIGINT, 128 + SIGINT},
      {"SIGTERM", {"hang"}, SIGTERM, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    std::vector<std::string> argv{vemo_play(), "--headless", "--speed", "native", "--", program(), "pidfile", "started"};
    argv.insert(argv.end(), c.commands.begin(), c.commands.end());
    Started s = start_program(argv, dir.path());
    KillUnlessFinished killer{s};
    int shown = read_pid(dir.path() + "/started");
    ASSERT_GT(shown, 0);
    std::vector<int> others;
    for (int child : children_of(s.pid))
      if (child != shown) others.push_back(child);
    ASSERT_EQ(others.size(), 1u) << "the guard beside the program";
    const int guard = others[0];
    kill(guard, SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return state_of(guard) == 'T'; }));
    if (c.signal) kill(s.pid, c.signal);
    Finished r = finish_program(s, 15);
    killer.finished = true;
    kill(guard, SIGCONT);  // whatever happened, nothing stays stopped
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(wait_until([&] { return !process_alive(guard); }, 10)) << "the guard ends with the run";
  }
}

// Ctrl+Z stops the whole run, the show and its music with the host, and
// continuing the host continues them all.
TEST(RunFaults, CtrlZStopsTheWholeRunAndContinuingGoesOnWithAll) {
  TempDir dir;
  Started s = start_program({vemo_play(), "--headless", "--speed", "native", "--", program(), "pidfile", "started",
                             "player", "player.pid", "hang"},
                            dir.path());
  KillUnlessFinished killer{s};
  const int shown = read_pid(dir.path() + "/started");
  const int player = read_pid(dir.path() + "/player.pid");
  ASSERT_GT(shown, 0);
  ASSERT_GT(player, 0);
  auto all_in = [&](char state) {
    for (int pid : {s.pid, shown, player})
      if ((state_of(pid) == 'T') != (state == 'T')) return false;
    return true;
  };
  kill(s.pid, SIGTSTP);
  EXPECT_TRUE(wait_until([&] { return all_in('T'); }, 10))
      << "host " << state_of(s.pid) << ", show " << state_of(shown) << ", player " << state_of(player);
  kill(s.pid, SIGCONT);
  EXPECT_TRUE(wait_until([&] { return all_in('S'); }, 10))
      << "host " << state_of(s.pid) << ", show " << state_of(shown) << ", player " << state_of(player);
  kill(s.pid, SIGTERM);
  Finished r = finish_program(s, 30);
  killer.finished = true;
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_FALSE(process_alive(player));
}

// `pkill -9 vemo-play` kills what carries the host's name: the host alone.
// Its guard and the recorder's keepers have names of their own, and clean
// up after it: no process, device, batch file, recording or music
// directory is left.
TEST(RunFaults, KillingByTheHostsNameLeavesTheGuardAndKeepersToCleanUp) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  fs::create_directory("show");
  fs::create_directory("tmp");
  Started s = start_program({vemo_play(), "--headless", "--speed", "native", "-C", "show", "--record", "run.mp4", "--",
                             program(), "pidfile", "../started", "touch", "vemoooh!.bat", "mode", "13", "retrace",
                             "100000000"},
                            dir.path(), {"TMPDIR=" + dir.path() + "/tmp"});
  KillUnlessFinished killer{s};
  ASSERT_GT(read_pid(dir.path() + "/started"), 0);
  // The encoder is under way below its keeper.
  ASSERT_TRUE(wait_until([&] {
    for (int pid : descendants_of(s.pid))
      if (comm_of(pid) == "ffmpeg") return true;
    return false;
  }));
  // What pkill matches: the pattern anywhere in the process's name, and
  // with -f anywhere in its command line. A keeper is born with its name
  // and writes its command line a moment later: the run is looked at until
  // no process but the host matches, or for ten seconds.
  std::vector<int> run, named, named_on_command_line;
  auto look = [&] {
    run = descendants_of(s.pid);
    named = {s.pid};
    named_on_command_line = {s.pid};
    for (int pid : run) {
      if (comm_of(pid).find("vemo-play") != std::string::npos) named.push_back(pid);
      if (command_line_of(pid).find("vemo-play") != std::string::npos) named_on_command_line.push_back(pid);
    }
    return named.size() == 1 && named_on_command_line.size() == 1;
  };
  auto described = [&](const std::vector<int>& pids) {
    std::string text;
    for (int pid : pids) text += std::to_string(pid) + " " + comm_of(pid) + ": " + command_line_of(pid) + "\n";
    return text;
  };
  wait_until(look, 10);
  EXPECT_EQ(named, std::vector<int>{s.pid}) << "only the host carries the host's name\n" << described(named);
  EXPECT_EQ(named_on_command_line, std::vector<int>{s.pid}) << "only the host's command line names it\n"
                                                              << described(named_on_command_line);
  for (int pid : named_on_command_line)
    if (std::find(named.begin(), named.end(), pid) == named.end()) named.push_back(pid);
  for (int pid : named) kill(pid, SIGKILL);
  finish_program(s, 30);
  killer.finished = true;
  auto left = [&] {
    std::string what;
    for (int pid : run)
      if (process_alive(pid)) what += " process " + std::to_string(pid) + " (" + comm_of(pid) + ");";
    if (!shm_names("vemo-" + std::to_string(s.pid) + "-").empty()) what += " the device;";
    for (const std::string& name : listing(dir.path() + "/show")) what += " show/" + name + ";";
    for (const std::string& name : listing(dir.path() + "/tmp")) what += " tmp/" + name + ";";
    for (const std::string& name : listing(dir.path()))
      if (name.rfind("run.mp4", 0) == 0) what += " " + name + ";";
    return what;
  };
  wait_until([&] { return left().empty(); }, 15);
  EXPECT_EQ(left(), "");
}

// A /dev/shm with no room for the device: one line with the cause and
// status 1 before anything starts, instead of SIGBUS at the first touch;
// no device and no half-made recording left. /dev/shm is a small tmpfs in
// a mount namespace of the test's own; where that cannot be had the test
// is skipped.
TEST(RunFaults, AFullDevShmIsSaidAndLeavesNothing) {
  if (shell("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /dev/shm' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private mount namespace here";
  struct Case {
    const char* rule;
    std::string sinks;
    bool needs_ffmpeg;
  };
  const Case cases[] = {
      {"a frame log", "--frame-log log", false},
      {"a recording", "--record run.mp4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    if (c.needs_ffmpeg && !have_ffmpeg()) continue;
    TempDir dir;
    std::string out;
    const std::string script = "mount -t tmpfs -o size=256k tmpfs /dev/shm && cd '" + dir.path() + "' && '" +
                               vemo_play() + "' --headless --speed native " + c.sinks + " -- '" + program() +
                               "' touch ran mode 13 retrace 3 2>err; echo \"status $?\"; ls -A /dev/shm";
    dir.write("run.sh", script + "\n");
    shell("unshare -rm sh '" + dir.path() + "/run.sh'", &out);
    EXPECT_EQ(out, "status 1\n") << "status and what /dev/shm holds afterwards";
    EXPECT_EQ(text_of(dir.path() + "/err"),
              "vemo-play: cannot create the display device in /dev/shm: No space left on device\n");
    std::set<std::string> left = listing(dir.path());
    left.erase("err");
    left.erase("run.sh");
    if (c.sinks.rfind("--frame-log", 0) == 0) left.erase("log");  // opened before the device, and empty
    EXPECT_EQ(left, std::set<std::string>{}) << "the program never started; no recording left";
  }
}

// A progress line (a recording on a terminal) wider than the terminal is
// cut to its width, so that each new line overwrites the last whole. The
// terminal is a pseudo-terminal of 40 columns; the recording's name alone
// is longer than that.
TEST(RunFaults, AProgressLineNeverOutgrowsItsTerminal) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  TempDir dir;
  const std::string name = "a-recording-whose-name-is-wider-than-the-terminal-is-\u00e4\u00e4.mp4";
  constexpr int kColumns = 40;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = kColumns;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    setenv("TERM", "xterm", 1);
    unsetenv("VEMO_DEVICE");
    const std::string play = vemo_play(), shown = program();
    execl(play.c_str(), play.c_str(), "--headless", "--speed", "native", "--record", name.c_str(), "--", shown.c_str(),
          "mode", "13", "retrace", "400", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the last process of the terminal is gone
    screen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  // Each progress line, up to the control sequence, return or newline
  // that ends it, counted in characters.
  size_t lines = 0;
  for (size_t at = screen.find("recording "); at != std::string::npos; at = screen.find("recording ", at + 1)) {
    size_t end = screen.find_first_of("\033\r\n", at);
    std::string line = screen.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t characters = 0;
    for (char ch : line) characters += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    EXPECT_LT(characters, static_cast<size_t>(kColumns)) << line;
    ++lines;
  }
  EXPECT_GE(lines, 1u) << screen;
}

}  // namespace
