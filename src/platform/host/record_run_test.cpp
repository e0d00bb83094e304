// Recording a whole show: vemo-play --record writes every frame of the run,
// none lost, and the music of the run under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/testkit.h"

namespace {

using vemo::testkit::finish_program;
using vemo::testkit::read_file;
using vemo::testkit::run_program;
using vemo::testkit::start_program;
using vemo::testkit::TempDir;

const std::string kBin = VEMO_BINARY_DIR;
const std::string kHost = kBin + "/src/platform/vemo-play";

// Returns what the command printed and drops its exit status, so callers must judge a command by
// its output.
std::string run(const std::string& cmd) {
  std::string out;
  vemo::testkit::shell(cmd, &out);
  return out;
}

// An image file decoded by ffmpeg to 320x200 RGB.
std::vector<uint8_t> rgb_of_image(const std::string& path, const std::string& dir, const std::string& select = "") {
  // One fixed name serves every decode in the directory. The file is removed after reading, so a
  // later decode cannot pick up an earlier picture.
  std::string out = dir + "/decoded.rgb";
  std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + path + " " + select +
                    " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + out;
  // An empty result stands for a failed decode; callers check the size before they compare.
  if (std::system(cmd.c_str()) != 0) return {};
  auto bytes = read_file(out);
  std::remove(out.c_str());
  return bytes;
}

// One run writes the frame log, the snapshots and the video together, so the log can vouch for the
// number of frames and the snapshots for their pictures.
TEST(RecordRun, EveryFrameOfTheRunIsInTheVideoAsTheSnapshotsShowThem) {
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only").c_str()), 0);
  const std::string cmd = kHost + " -C " + show + " --headless --clock virtual --frame-log " + dir.path() +
                          "/frames.log --record " + dir.path() + "/run.mkv --snapshot " + dir.path() +
                          "/snaps --at 150,400 >" + dir.path() + "/out.txt 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << run("cat " + dir.path() + "/out.txt");
  size_t logged = vemo::testkit::lines_of(dir.path() + "/frames.log").size();
  // More than 400 retraces, so that both snapshot ticks, 150 and 400, lie within the run.
  ASSERT_GT(logged, 400u);
  std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                          "-of csv=p=0 " + dir.path() + "/run.mkv");
  EXPECT_EQ(std::stoul(probe), logged) << "one video frame for every retrace";
  for (int tick : {150, 400}) {
    auto snapshot = rgb_of_image(dir.path() + "/snaps/" + std::to_string(tick) + ".png", dir.path());
    // The filter counts frames from 0 and ticks count from 1, so tick 150 is frame 149. The
    // backslash keeps the comma from ending the filter, and the single quotes keep the shell away
    // from the parentheses.
    auto frame = rgb_of_image(dir.path() + "/run.mkv", dir.path(),
                              "-vf 'select=eq(n\\," + std::to_string(tick - 1) + ")'");
    // 320x200 is 64000 pixels of three bytes each. Checking the size first also keeps two failed
    // decodes, both empty, from passing as equal.
    ASSERT_EQ(snapshot.size(), 64000u * 3) << tick;
    EXPECT_TRUE(frame == snapshot) << "frame " << tick << " of the video is the snapshot of tick " << tick;
  }
}

TEST(RecordRun, TheMusicOfTheRunLastsAsLongAsTheVideo) {
  const std::string player = kBin + "/tools/music/vemomuz";
  const std::string music = kBin + "/tools/music/vemodata.911";
  if (read_file(player).empty() || read_file(music).empty()) GTEST_SKIP() << "the music player is not built";
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only --player " + player +
                         " --music " + music).c_str()), 0);
  const std::string cmd = kHost + " -C " + show + " --headless --clock virtual --speed native --record " +
                          dir.path() + "/run.mp4 --record-scale 1 >" + dir.path() + "/out.txt 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << run("cat " + dir.path() + "/out.txt");
  std::string probe = run("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 " + dir.path() +
                          "/run.mp4");
  // Stays -1 when the probe lists no such stream, which the assertions below then refuse.
  double video = -1, audio = -1;
  for (size_t at = 0; at < probe.size();) {
    size_t end = probe.find('\n', at);
    std::string line = probe.substr(at, end - at);
    // The prefix "video," is six characters long, as is "audio,", so the duration starts at offset
    // 6.
    if (line.rfind("video,", 0) == 0) video = std::atof(line.c_str() + 6);
    if (line.rfind("audio,", 0) == 0) audio = std::atof(line.c_str() + 6);
    // A last line without a newline ends the loop here; otherwise end + 1 would wrap to 0 and the
    // scan would start over for ever.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_GT(video, 5.0) << probe;
  ASSERT_GT(audio, 0.0) << "the recording has the music: " << probe;
  EXPECT_NEAR(audio, video, 0.05) << probe;
}

// ffmpeg's status reaches the recorder whatever the host reaps at the end of
// the run: a recording whose ffmpeg failed fails the run, every time.
std::string real_ffmpeg() {
  std::string real = run("command -v ffmpeg");
  while (!real.empty() && real.back() == '\n') real.pop_back();
  return real;
}

TEST(RecordRun, AFailedFfmpegFailsTheRunEveryTime) {
  struct Case {
    const char* script;  // the stand-in ffmpeg
    const char* said;
  };
  const Case cases[] = {
      {"cat >/dev/null; exit 1", "ffmpeg ended with status 1"},
      {"exit 1", "ffmpeg ended with status 1"},
      {"for a; do out=${a#file:}; done; cat >/dev/null; printf x >\"$out\"\n"
       "echo \"Error writing trailer of $out: No space left on device\" >&2",
       "No space left on device"},
  };
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only").c_str()), 0);
  for (const Case& c : cases) {
    std::string bin = dir.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::FILE* f = std::fopen((bin + "/ffmpeg").c_str(), "w");
    // Asked for its version, it is the real one.
    std::fprintf(f, "#!/bin/sh\n[ \"$2\" = -version ] && exec %s \"$@\"\n%s\n", real_ffmpeg().c_str(), c.script);
    std::fclose(f);
    chmod((bin + "/ffmpeg").c_str(), 0755);
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto r = run_program({kHost, "-C", show, "--headless", "--speed", "native", "--record", dir.path() + "/run.mp4"},
                           dir.path(), {"PATH=" + bin + ":" + std::getenv("PATH")});
      EXPECT_EQ(r.status, 1) << c.script << "\n" << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << c.script << "\n" << r.err;
      EXPECT_EQ(r.err.find("recorded"), std::string::npos) << r.err;
      EXPECT_TRUE(read_file(dir.path() + "/run.mp4").empty()) << c.script;
      EXPECT_TRUE(read_file(dir.path() + "/run.mp4.part.mp4").empty()) << c.script;
    }
  }
}

// A recording stopped by a signal is not kept: the run ends with the
// signal's status and says the file was not written.
TEST(RecordRun, ARecordingStoppedBySignalIsNotKept) {
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show).c_str()), 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    std::string log = dir.path() + "/frames.log";
    std::remove(log.c_str());
    // In the real clock the fixture show lasts ten seconds: long enough to
    // be stopped in the middle.
    auto s = start_program({kHost, "-C", show, "--headless", "--clock", "real", "--frame-log", log, "--record",
                            dir.path() + "/run.mkv"});
    vemo::testkit::wait_until([&] { return vemo::testkit::lines_of(log).size() >= 20; });
    ASSERT_GE(vemo::testkit::lines_of(log).size(), 20u) << "the recording is under way";
    kill(s.pid, sig);
    auto r = finish_program(s, 60);
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_NE(r.err.find("stopped before the show ended; " + dir.path() + "/run.mkv not written"), std::string::npos)
        << r.err;
    EXPECT_LT(vemo::testkit::lines_of(log).size(), 700u) << "stopped in the middle";
    EXPECT_EQ(run("ls -A " + dir.path()), "frames.log\nshow\n") << "nothing else is left";
  }
}

// On a terminal, the progress line counts the retraces done of the run's
// total and the time left, on a bottom row of its own: the show's farewell
// goes to the rows above, which scroll while the line stays.
TEST(RecordRun, TheProgressLineCountsToTheTotalAndTheFarewellStaysOutOfIt) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (a terminal for tests) is missing";
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only").c_str()), 0);
  std::string out = dir.path() + "/terminal.txt";
  // The host draws the progress line only when stderr is a terminal, and script provides one. Its
  // -e passes the command's status on, so the assertion below sees the host's own, and -f flushes
  // the output as it comes. The size is fixed because the expected escape sequences depend on 12
  // rows and the long path needs the width.
  std::string cmd = "TERM=xterm script -qfec 'stty rows 12 cols 150; " + kHost + " -C " + show +
                    " --headless --speed native --record " + dir.path() + "/run.mkv' /dev/null >" + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << run("cat -v " + out);
  auto bytes = read_file(out);
  std::string screen(bytes.begin(), bytes.end());
  // This sequence limits scrolling to rows 1 to 11; the one without numbers, sought below, gives
  // the whole screen back.
  size_t region = screen.find("\033[1;11r");
  size_t farewell = screen.find("Tanks for visaing VEMO!");
  size_t whole = screen.find("\033[r");
  ASSERT_NE(region, std::string::npos) << "rows 1-11 scroll, row 12 is the line's";
  ASSERT_NE(farewell, std::string::npos);
  ASSERT_NE(whole, std::string::npos);
  EXPECT_LT(region, farewell);
  EXPECT_LT(farewell, whole) << "the farewell came while the line had its row";
  size_t recorded = screen.find("recorded ");
  ASSERT_NE(recorded, std::string::npos) << screen;
  // "recorded " is nine characters long, and stoul stops at the first character after the number
  // that is no digit.
  std::string frames = std::to_string(std::stoul(screen.substr(recorded + 9)));
  // The total comes from a separate counting run of the same show. For 800 recorded frames the
  // line must have reached "800 of 800", so the count and the recording have to agree exactly.
  EXPECT_NE(screen.find("recording " + dir.path() + "/run.mkv: " + frames + " of " + frames + " retraces, 0:00 left"),
            std::string::npos)
      << screen;
}

// A host killed outright while its progress line holds the bottom row
// leaves the terminal as it found it: the whole screen scrolls again.
TEST(RecordRun, AHostKilledDuringTheProgressLineLeavesTheTerminalScrolling) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (a terminal for tests) is missing";
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show).c_str()), 0);
  std::string out = dir.path() + "/terminal.txt";
  // The terminal stays open until the half-written recording is gone.
  std::string inner = "stty rows 12 cols 150; " + kHost + " -C " + show + " --headless --clock real --record " +
                      dir.path() + "/run.mkv & echo $! >" + dir.path() + "/pid; wait; while ls -d " + dir.path() +
                      "/.vemo-record-* >/dev/null 2>&1; do sleep 0.05; done";
  auto s = start_program({"/bin/sh", "-c", "TERM=xterm script -qfec '" + inner + "' /dev/null >" + out});
  auto screen = [&] {
    auto bytes = read_file(out);
    return std::string(bytes.begin(), bytes.end());
  };
  ASSERT_TRUE(vemo::testkit::wait_until([&] { return screen().find("\033[1;11r") != std::string::npos; }))
      << "the progress line took the bottom row";
  std::string pid = run("cat " + dir.path() + "/pid");
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGKILL);
  finish_program(s, 60);
  std::string all = screen();
  size_t region = all.rfind("\033[1;11r");
  size_t whole = all.rfind("\033[r");
  ASSERT_NE(whole, std::string::npos) << run("cat -v " + out);
  EXPECT_GT(whole, region) << "the last scrolling region set is the whole screen";
}

// The pids of a process's children.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int child; in >> child;) out.push_back(child);
  return out;
}

// A process's command line; empty once it has ended (its /proc file may go,
// or fail to read, at any moment: an expected outcome, not an error).
std::string command_line_of(int pid) {
  std::string out;
  int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// A show whose program is ended from outside did not play to its end: what
// was recorded of it is not kept, and the run does not say it recorded it.
TEST(RecordRun, AShowEndedFromOutsideIsNotKept) {
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show).c_str()), 0);
  for (int sig : {SIGTERM, SIGKILL}) {
    std::string log = dir.path() + "/frames.log";
    std::remove(log.c_str());
    auto s = start_program({kHost, "-C", show, "--headless", "--clock", "real", "--frame-log", log, "--record",
                            dir.path() + "/run.mp4"});
    vemo::testkit::wait_until([&] { return vemo::testkit::lines_of(log).size() >= 20; }, 30);
    int program = -1;
    for (int child : children_of(s.pid))
      if (command_line_of(child).find("vemo.exe") != std::string::npos) program = child;
    ASSERT_GT(program, 0) << "the show's program runs";
    kill(program, sig);
    auto r = finish_program(s, 60);
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_NE(r.err.find("stopped before the show ended; " + dir.path() + "/run.mp4 not written"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("recorded"), std::string::npos) << r.err;
    EXPECT_EQ(run("ls -A " + dir.path()), "frames.log\nshow\n") << "nothing else is left";
  }
}

// A stand-in for ffmpeg or ffprobe in bin: the real one when asked for its
// version or when its arguments do not match `when`; otherwise it tells its
// pid in bin/hung and waits for ever, deaf to the polite signals.
void hang_in(const std::string& bin, const std::string& name, const std::string& when) {
  mkdir(bin.c_str(), 0755);
  std::string real = run("command -v " + name);
  while (!real.empty() && real.back() == '\n') real.pop_back();
  std::FILE* f = std::fopen((bin + "/" + name).c_str(), "w");
  std::fprintf(f,
               "#!/bin/sh\n[ \"$2\" = -version ] && exec %s \"$@\"\n"
               "case \"$*\" in %s) echo $$ >>%s/hung; trap '' INT TERM HUP; while :; do sleep 1; done;; esac\n"
               "exec %s \"$@\"\n",
               real.c_str(), when.c_str(), bin.c_str(), real.c_str());
  std::fclose(f);
  chmod((bin + "/" + name).c_str(), 0755);
}

bool hung_ones_gone(const std::string& bin) {
  return vemo::testkit::wait_until([&] {
    for (const std::string& pid : vemo::testkit::lines_of(bin + "/hung"))
      if (vemo::testkit::process_alive(std::stoi(pid))) return false;
    return true;
  });
}

// After the show's end the recording is joined and read back; a signal
// then, while ffmpeg or ffprobe hangs, ends the run at once with the
// signal's status, keeping nothing and leaving nothing running.
TEST(RecordRun, ASignalAfterTheShowEndsTheRunAtOnce) {
  struct Case {
    const char* what;
    const char* name;
    const char* when;
  };
  const Case cases[] = {
      {"while the pieces are joined", "ffmpeg", "*'-c copy'*"},
      {"while the file is read back", "ffprobe", "*count_packets*"},
  };
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only").c_str()), 0);
  for (const Case& c : cases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(sig));
      std::string bin = dir.path() + "/bin";
      std::filesystem::remove_all(bin);
      hang_in(bin, c.name, c.when);
      std::string out = dir.path() + "/out";
      mkdir(out.c_str(), 0755);
      auto s = start_program({kHost, "-C", show, "--headless", "--speed", "native", "--record", out + "/run.mp4"},
                             dir.path(), {"PATH=" + bin + ":" + std::getenv("PATH")});
      ASSERT_TRUE(vemo::testkit::wait_until([&] { return !vemo::testkit::lines_of(bin + "/hung").empty(); }))
          << c.name << " hangs";
      kill(s.pid, sig);
      auto r = finish_program(s, 60);
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      EXPECT_NE(r.err.find("the run was stopped"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(out + "/run.mp4 not written"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("recorded"), std::string::npos) << r.err;
      EXPECT_TRUE(hung_ones_gone(bin)) << "no helper is left running";
      EXPECT_EQ(run("ls -A " + out), "") << "nothing is left";
    }
  }
}

// A host killed outright while ffmpeg hangs: the keepers end their
// encoders and remove the recording's files.
TEST(RecordRun, AHostKilledWhileFfmpegHangsLeavesNothingRunning) {
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show).c_str()), 0);
  std::string bin = dir.path() + "/bin";
  hang_in(bin, "ffmpeg", "*pipe:0*");
  std::string out = dir.path() + "/out";
  mkdir(out.c_str(), 0755);
  auto s = start_program({kHost, "-C", show, "--headless", "--speed", "native", "--record", out + "/run.mp4"},
                         dir.path(), {"PATH=" + bin + ":" + std::getenv("PATH")});
  ASSERT_TRUE(vemo::testkit::wait_until([&] { return !vemo::testkit::lines_of(bin + "/hung").empty(); }));
  kill(s.pid, SIGKILL);
  finish_program(s, 60);
  EXPECT_TRUE(hung_ones_gone(bin)) << "no encoder is left running";
  EXPECT_TRUE(vemo::testkit::wait_until([&] { return run("ls -A " + out).empty(); })) << run("ls -A " + out);
}

// What a recording needs is tried before the show plays: a run that could
// not record says so at once, with status 1, and the show never starts.
TEST(RecordRun, WhatTheRecordingNeedsIsTriedBeforeTheShow) {
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only").c_str()), 0);
  dir.write("plain", "x");
  std::string no_ffmpeg = dir.path() + "/no-ffmpeg";
  mkdir(no_ffmpeg.c_str(), 0755);
  std::string probe = run("command -v ffprobe");
  probe.pop_back();
  ASSERT_EQ(symlink(probe.c_str(), (no_ffmpeg + "/ffprobe").c_str()), 0);
  std::string no_ffprobe = dir.path() + "/no-ffprobe";
  mkdir(no_ffprobe.c_str(), 0755);
  ASSERT_EQ(symlink(real_ffmpeg().c_str(), (no_ffprobe + "/ffmpeg").c_str()), 0);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string said;
  };
  const Case cases[] = {
      {"a missing TMPDIR", {"TMPDIR=" + dir.path() + "/none"}, "no room for the music in " + dir.path() + "/none"},
      {"a TMPDIR that is a file", {"TMPDIR=" + dir.path() + "/plain"}, "Not a directory"},
      {"no ffmpeg", {"PATH=" + no_ffmpeg}, "ffmpeg cannot be run"},
      {"no ffprobe", {"PATH=" + no_ffprobe}, "ffprobe cannot be run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = dir.path() + "/out";
    mkdir(out.c_str(), 0755);
    auto r = run_program({kHost, "-C", show, "--headless", "--speed", "native", "--record", out + "/run.mp4"},
                         dir.path(), c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("vemo-play: cannot record to " + out + "/run.mp4: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Tanks for visaing VEMO!"), std::string::npos) << "the show did not play";
    EXPECT_EQ(run("ls -A " + out), "") << "nothing is left";
  }
}

// With too few processes to be had (a limit on them), a run that records
// ends cleanly wherever the limit bites: a line with the cause, a non-zero
// status and nothing left; never an abort.
TEST(RecordRun, TooFewProcessesAreSaidAndLeaveNothing) {
  // The limit holds for a user who is not root: as root, the test runs as nobody.
  std::vector<std::string> as_user;
  if (geteuid() == 0) as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  if (run("command -v prlimit").empty() || (!as_user.empty() && read_file(as_user[0]).empty()))
    GTEST_SKIP() << "prlimit or setpriv is missing";
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only && chmod -R a+rwX " +
                         show).c_str()), 0);
  std::string prlimit = run("command -v prlimit");
  prlimit.pop_back();
  for (int limit = 1; limit <= 9; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " processes");
    std::string out = dir.path() + "/out";
    mkdir(out.c_str(), 0777);
    chmod(out.c_str(), 0777);
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), {prlimit, "--nproc=" + std::to_string(limit), kHost, "-C", show, "--headless", "--speed",
                             "native", "--record", out + "/run.mp4"});
    auto r = run_program(argv, dir.path());
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
    if (r.status == 0) {
      EXPECT_EQ(run("ls -A " + out), "run.mp4\n") << r.err;
    } else {
      EXPECT_NE(r.err.find("Resource temporarily unavailable"), std::string::npos) << "the cause is said: " << r.err;
      EXPECT_EQ(run("ls -A " + out), "") << "nothing is left";
    }
    std::filesystem::remove_all(out);
  }
}

// What --help says of the formats is what the recorder does: it names the
// ones it records, and any other is refused before the show.
TEST(RecordRun, TheHelpTellsTheFormatsAsTheRecorderTakesThem) {
  auto help = run_program({kHost, "--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("(.mp4, .mov or .m4v: H.264; .mkv: lossless\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("FFV1; any other is refused)"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("as ffmpeg chooses"), std::string::npos) << help.out;
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only").c_str()), 0);
  for (const char* name : {"run.webm", "run.avi", "run.gif", "run"}) {
    auto r = run_program({kHost, "-C", show, "--headless", "--record", dir.path() + "/" + name});
    EXPECT_EQ(r.status, 1) << name << ": " << r.err;
    EXPECT_NE(r.err.find("record to .mp4, .mov or .m4v (H.264) or .mkv (lossless FFV1)"), std::string::npos)
        << name << ": " << r.err;
  }
}

}  // namespace
