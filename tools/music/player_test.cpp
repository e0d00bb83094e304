// Whole runs of the resident player, vemomuz, as the batch file runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "music/wav.h"
#include "platform/device.h"
#include "testkit/testkit.h"

namespace vemo::music {
namespace {

using platform::Clock;
using platform::DeviceState;
using namespace std::chrono_literals;

// The tests start this program as a separate process, so forking, detaching and the exit of the
// first call happen as they do from a batch file, and nothing of player.cpp is called directly.
const std::string kPlayer = std::string(VEMO_BINARY_DIR) + "/tools/music/vemomuz";
const std::string kTheme = std::string(VEMO_BINARY_DIR) + "/tools/music/vemodata.911";

struct Result {
  // run() fills these members by position, so their order must stay status, err, out. The last two
  // are both strings: swapping them here alone would still compile and exchange the two streams in
  // every check.
  int status = -1;
  std::string err;
  std::string out;
};

// Runs the player with `args` and the extra environment `env` ("NAME=value",
// or "NAME" alone to remove it), and waits for it (not for its daemon).
Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{kPlayer};
  // With no `args` the program gets just its own name, which is the second call: stop the music.
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::Finished f = testkit::run_program(argv, "", env);
  return Result{f.status, f.err, f.out};
}

// A process that has ended, even one nobody has reaped yet, is gone; so is
// a player whose pid a busy machine has since given to another program.
bool alive(pid_t pid) {
  return pid > 0 && testkit::process_alive(pid) && testkit::read_proc(pid, "comm") == std::string("vemomuz\n");
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Asked afresh rather than inferred from the loop, so a process that ends right at the deadline
  // still counts as gone.
  return !alive(pid);
}

// The processes whose name is `comm`. Any of them may end while it is
// looked at: then it is not there.
std::vector<pid_t> processes_named(const std::string& comm) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (testkit::read_proc(pid, "comm") == comm + "\n") pids.push_back(pid);
  }
  return pids;
}

// The processes that hold `path` open.
std::vector<pid_t> processes_with_open(const std::string& path) {
  std::vector<pid_t> pids;
  std::error_code ec;
  // The links under /proc/<pid>/fd name the resolved file, so `path` is resolved too; a symbolic
  // link on the way to it would otherwise prevent a match. A path that does not exist gives an
  // empty list, the same answer as a file nobody holds open, so callers should know that the file
  // is there.
  auto want = std::filesystem::canonical(path, ec);
  if (ec) return pids;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Its own error code, so that a process whose descriptors may not be listed, or which has just
    // ended, is passed over without disturbing the walk through /proc.
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(p.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == want) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return pids;
}

// True while the process is asleep in a timed sleep (the daemon's wait for
// its run to end), as the kernel tells where it waits.
bool waits_in_a_sleep(pid_t pid) {
  // This file holds the name of the kernel function the process is blocked in. If it cannot be
  // read, the name stays empty and the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string where;
  std::getline(in, where);
  return where.find("nanosleep") != std::string::npos;
}

// Reads the same shared table that register_player() and unregister_player() change from other
// processes; 0 marks a free slot. The result is a snapshot and may be out of date as soon as it is
// returned.
std::vector<pid_t> registered(const DeviceState* d) {
  std::vector<pid_t> pids;
  for (const auto& slot : d->players)
    if (slot.load() > 0) pids.push_back(slot.load());
  return pids;
}

// Kills whatever player a failed test left behind.
struct Reaper {
  // Create one right after the device. The destructor also runs when a failed ASSERT returns early
  // from the test, and it runs before TearDown().
  DeviceState* d;
  ~Reaper() {
    for (pid_t pid : registered(d)) kill(pid, SIGKILL);
  }
};

// Bytes of 16-bit audio that are not silence.
size_t loud_samples(const std::vector<uint8_t>& raw, size_t from = 0) {
  // Counts samples of both channels, not frames. Each is put together from two bytes, low byte
  // first: 0x41 0x00 is 65 and counts, 0x40 0x00 is 64 and does not, 0xBF 0xFF is -65 and counts.
  // `from` is a byte offset and must be even, or the halves of neighbouring samples would be
  // joined.
  size_t n = 0;
  for (size_t i = from; i + 1 < raw.size(); i += 2)
    if (std::abs(static_cast<int16_t>(raw[i] | raw[i + 1] << 8)) > 64) ++n;
  return n;
}

// The RMS level of 16-bit audio between two byte offsets.
double level(const std::vector<uint8_t>& raw, size_t from, size_t to) {
  // `from` must be even, and `to` must not exceed raw.size(), since the loop checks against `to`
  // alone. An empty range gives 0 instead of a division by zero.
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i + 1 < to; i += 2, ++n) {
    double v = static_cast<int16_t>(raw[i] | raw[i + 1] << 8);
    sum += v * v;
  }
  return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

class PlayerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a missing theme is reported once
  // and not as a string of odd player errors.
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(kTheme)) << kTheme; }
  void TearDown() override { platform::remove_device(); }
  DeviceState* real_device() {
    DeviceState* d = platform::create_device(Clock::Real, platform::kSpeedNative);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_NE(d, nullptr);
    return d;
  }
  testkit::TempDir dir;
};

TEST_F(PlayerTest, FirstCallReturnsWhileTheMusicPlaysAndTheSecondStopsIt) {
  DeviceState* d = real_device();
  Reaper reaper{d};
  const std::string audio = dir.path() + "/audio.raw";
  std::vector<std::string> env = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + audio};

  auto t0 = std::chrono::steady_clock::now();
  Result first = run({kTheme}, env);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  RecordProperty("first_call_ms", static_cast<int>(ms));
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "");
  // It returned, and the player it left is registered and making sound.
  std::vector<pid_t> players = registered(d);
  ASSERT_EQ(players.size(), 1u) << "the daemon registers before the first call returns";
  pid_t player = players[0];
  EXPECT_TRUE(alive(player));
  // Wait for a second of audio (on a busy machine it may take long).
  std::vector<uint8_t> heard;
  testkit::wait_until([&] { return (heard = testkit::read_file(audio)).size() >= 44100u * 4; }, 60);
  ASSERT_GE(heard.size(), 44100u * 4) << "a second of audio within a minute";
  EXPECT_GT(loud_samples(heard), 10000u) << "the audio is music, not silence";
  EXPECT_TRUE(alive(player)) << "the music goes on in the background";

  Result second = run({}, env);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(alive(player)) << "the second call returns once the player is gone";
  EXPECT_TRUE(registered(d).empty());
  EXPECT_EQ(processes_with_open(audio), std::vector<pid_t>{}) << "nothing plays after the second call";
  // The last thing played is the fade: the final twentieth of a second is
  // far quieter than the music before it.
  std::vector<uint8_t> all = testkit::read_file(audio);
  size_t window = 44100 * 4 / 20;
  ASSERT_GT(all.size(), 4 * window);
  double loudest = 0;
  for (size_t at = 0; at + window < all.size() - 10 * window; at += window)
    loudest = std::max(loudest, level(all, at, at + window));
  EXPECT_LT(level(all, all.size() - window, all.size()) * 10, loudest);
}

// A run seen from a part on (vemo-play --from) goes unseen in the virtual
// clock up to the part, then on in the real clock: its music plays live,
// from the part on.
TEST_F(PlayerTest, ARunFromAPartPlaysItsMusicLiveOnceThePartComes) {
  DeviceState* d = platform::create_device(Clock::Virtual, platform::kSpeedNative);
  ASSERT_NE(d, nullptr);
  Reaper reaper{d};
  d->start.armed = 1;
  d->start.clock_from = Clock::Real;
  d->start.start_tick = 400;
  const std::string audio = dir.path() + "/audio.raw";
  std::vector<std::string> env = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + audio};
  Result first = run({kTheme}, env);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(d->music_started, 0u) << "not noted for a recording: it is played";
  ASSERT_EQ(registered(d).size(), 1u);
  pid_t player = registered(d)[0];
  // Until the part comes it waits, with no audio device open.
  EXPECT_TRUE(testkit::wait_until([&] { return !alive(player) || waits_in_a_sleep(player); }, 10));
  EXPECT_FALSE(std::filesystem::exists(audio));
  // The part comes, five seconds into the music.
  d->tick = 350;
  d->clock = Clock::Real;
  d->start.armed = 0;
  d->shown_from.store(351);
  EXPECT_TRUE(testkit::wait_until([&] { return loud_samples(testkit::read_file(audio)) > 1000; }, 10))
      << "the music plays from the part on";
  Result second = run({}, env);
  EXPECT_EQ(second.status, 0);
  EXPECT_FALSE(alive(player));
  EXPECT_TRUE(registered(d).empty());
  platform::remove_device();
}

TEST_F(PlayerTest, PlaysSilentlyWithoutAnAudioDevice) {
  DeviceState* d = real_device();
  Reaper reaper{d};
  std::vector<std::string> env = {"SDL_AUDIODRIVER=no-such-driver"};
  Result first = run({kTheme}, env);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "") << "no audio is no error";
  ASSERT_EQ(registered(d).size(), 1u);
  pid_t player = registered(d)[0];
  // It tried the audio device and went on to wait for its run's end.
  EXPECT_TRUE(testkit::wait_until([&] { return !alive(player) || waits_in_a_sleep(player); }, 60));
  EXPECT_TRUE(alive(player));
  Result second = run({}, env);
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(alive(player));
}

TEST_F(PlayerTest, NewMusicReplacesTheOld) {
  DeviceState* d = real_device();
  Reaper reaper{d};
  std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy"};
  ASSERT_EQ(run({kTheme}, env).status, 0);
  ASSERT_EQ(registered(d).size(), 1u);
  // Must be read before the next start, which frees this slot and registers another pid.
  // start_music() loads the new module first, then waits in stop_resident() for the old player,
  // and forks the new one after that.
  pid_t old_player = registered(d)[0];
  ASSERT_EQ(run({kTheme}, env).status, 0);
  EXPECT_FALSE(alive(old_player)) << "one resident player at a time";
  EXPECT_EQ(registered(d).size(), 1u);
  run({}, env);
  EXPECT_TRUE(registered(d).empty());
}

TEST_F(PlayerTest, ARunCutShortLeavesNoPlayer) {
  DeviceState* d = real_device();
  Reaper reaper{d};
  ASSERT_EQ(run({kTheme}, {"SDL_AUDIODRIVER=dummy"}).status, 0);
  ASSERT_EQ(registered(d).size(), 1u);
  pid_t player = registered(d)[0];
  // The host asks every process of the run to stop.
  d->stop_requested.store(1);
  EXPECT_TRUE(gone_within(player, 60s));
  EXPECT_TRUE(registered(d).empty()) << "the player takes itself off the table";
}

TEST_F(PlayerTest, APlayerWhoseHostDiedStops) {
  // The host is killed outright: it cannot stop anyone, nor remove its device.
  int names[2];
  ASSERT_EQ(pipe(names), 0);
  pid_t host = fork();
  if (host == 0) {
    platform::create_device(Clock::Real, platform::kSpeedNative);
    std::string name = platform::device_name();
    if (write(names[1], name.c_str(), name.size() + 1) < 0) _exit(1);
    pause();
    _exit(0);
  }
  char name[128] = {};
  ASSERT_GT(read(names[0], name, sizeof name), 0);
  close(names[0]);
  close(names[1]);
  setenv(platform::kDeviceEnv, name, 1);
  DeviceState* d = platform::attach_device();
  ASSERT_NE(d, nullptr);

  ASSERT_EQ(run({kTheme}, {"SDL_AUDIODRIVER=dummy"}).status, 0);
  ASSERT_EQ(registered(d).size(), 1u);
  pid_t player = registered(d)[0];
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  bool stopped = gone_within(player, 60s);
  if (!stopped) kill(player, SIGKILL);
  shm_unlink(name);
  EXPECT_TRUE(stopped);
}

TEST_F(PlayerTest, WithoutADeviceTheSecondCallStillFindsThePlayer) {
  // The bare name removes the device from the environment, so the player falls back on its pid
  // file. Setting XDG_RUNTIME_DIR puts that file into the test's own directory, away from a player
  // the user may have running.
  std::vector<std::string> env = {"VEMO_DEVICE", "SDL_AUDIODRIVER=dummy", "XDG_RUNTIME_DIR=" + dir.path()};
  ASSERT_EQ(run({kTheme}, env).status, 0);
  std::ifstream pid_file(dir.path() + "/vemomuz.pid");
  pid_t player = 0;
  // The file can be read at once, without polling: the middle process of the double fork writes it
  // before it exits, and the first call waits for that process.
  ASSERT_TRUE(pid_file >> player);
  EXPECT_TRUE(alive(player));
  EXPECT_EQ(run({}, env).status, 0);
  // The result is kept first, so that a player that failed to stop is killed before the test
  // reports it.
  bool stopped = !alive(player);
  if (!stopped) kill(player, SIGKILL);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/vemomuz.pid"));
}

TEST_F(PlayerTest, WithoutADeviceAPlantedLinkIsNotFollowed) {
  // The pid file may lie in the shared /tmp: a link planted there must not
  // make the player write through it.
  dir.write("victim", std::string("precious\n"));
  std::filesystem::create_symlink(dir.path() + "/victim", dir.path() + "/vemomuz.pid");
  std::vector<std::string> env = {"VEMO_DEVICE", "SDL_AUDIODRIVER=dummy", "XDG_RUNTIME_DIR=" + dir.path()};
  Result first = run({kTheme}, env);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(testkit::read_file(dir.path() + "/victim"), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'}));
  // That player cannot be found again; end it by its name and device-less environment.
  for (pid_t pid : processes_named("vemomuz")) {
    std::optional<std::string> environ_text = testkit::read_proc(pid, "environ");
    if (environ_text && environ_text->find("XDG_RUNTIME_DIR=" + dir.path()) != std::string::npos) kill(pid, SIGKILL);
  }
}

TEST_F(PlayerTest, WithoutADeviceItStopsWhenItsStarterEnds) {
  // The starter (here a shell standing in for the command interpreter) is
  // killed before it could make the second call. It is killed with its
  // group, so that its sleep does not outlive the test holding the test's
  // output open (the player has a session of its own).
  std::string script = kPlayer + " " + kTheme + "; sleep 30";
  pid_t shell = fork();
  if (shell == 0) {
    setpgid(0, 0);
    unsetenv("VEMO_DEVICE");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    _exit(127);
  }
  setpgid(shell, shell);
  pid_t player = 0;
  testkit::wait_until([&] {
    std::ifstream(dir.path() + "/vemomuz.pid") >> player;
    return player > 0;
  }, 60);
  kill(-shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  ASSERT_GT(player, 0);
  bool stopped = gone_within(player, 60s);
  if (!stopped) kill(player, SIGKILL);
  EXPECT_TRUE(stopped);
}

TEST_F(PlayerTest, MusicThatCannotBePlayedIsReportedAndTheShowGoesOn) {
  std::vector<uint8_t> theme = testkit::read_file(kTheme);
  dir.write("empty.xm", std::string());
  dir.write("text.xm", std::string("@echo off\r\nthis is no music at all\r\n"));
  dir.write("cut.xm", std::vector<uint8_t>(theme.begin(), theme.begin() + 40));
  // A huge file is not read whole: a sparse file of 65 MB takes no disk.
  { std::ofstream huge(dir.path() + "/huge.xm"); }
  std::filesystem::resize_file(dir.path() + "/huge.xm", (size_t{65} << 20));
  ASSERT_EQ(mkfifo((dir.path() + "/fifo.xm").c_str(), 0644), 0);  // nobody writes it: never waited on
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"missing.xm", "vemomuz: cannot open missing.xm: No such file or directory\n"},
      {"empty.xm", "vemomuz: empty.xm: not a music module (the file is empty)\n"},
      {"text.xm", "vemomuz: text.xm: not a music module\n"},
      {"cut.xm", "vemomuz: cut.xm: not a music module\n"},
      {".", "vemomuz: cannot open .: Is a directory\n"},
      {"fifo.xm", "vemomuz: cannot open fifo.xm: not a regular file\n"},
      {"huge.xm", "vemomuz: huge.xm: not a music module (larger than 64 MB)\n"},
      // A file of /proc says it is empty and then gives its text.
      {"/proc/self/status", "vemomuz: /proc/self/status: not a music module\n"},
  };
  // In the virtual clock the first call only looks at the module's head
  // (it is loaded when its music is rendered); it tells the same.
  for (Clock clock : {Clock::Real, Clock::Virtual}) {
    SCOPED_TRACE(clock == Clock::Real ? "the real clock" : "the virtual clock");
    DeviceState* d = platform::create_device(clock, platform::kSpeedNative);
    ASSERT_NE(d, nullptr);
    Reaper reaper{d};
    for (const Case& c : cases) {
      Result r = run({c.file}, {"SDL_AUDIODRIVER=dummy"});
      EXPECT_EQ(r.status, 0) << c.file << ": the batch file goes on to the show";
      EXPECT_EQ(r.err, c.message);
      EXPECT_TRUE(registered(d).empty()) << c.file;
      EXPECT_EQ(d->music_started, 0u) << c.file << ": no music to render";
    }
    // And the second call, with nothing playing, is quiet as well.
    Result stop = run({}, {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.err, "");
    platform::remove_device();
  }
}

TEST_F(PlayerTest, HelpAndMisuse) {
  Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind() with position 0 can match at the very start alone, which makes this a test for a
  // prefix.
  EXPECT_EQ(help.out.rfind("Usage: vemomuz [MUSIC-FILE]", 0), 0u) << help.out;
  Result misuse = run({"a", "b"});
  // Wrong usage has a status of its own, whereas a music file that cannot be played gives 0.
  EXPECT_EQ(misuse.status, 2);
  EXPECT_NE(misuse.err.find("too many arguments"), std::string::npos);
}

struct Wav {
  uint32_t rate = 0, channels = 0, bits = 0;
  std::vector<int16_t> samples;
};

Wav read_wav(const std::string& path) {
  std::vector<uint8_t> b = testkit::read_file(path);
  Wav w;
  // Too short for the header: the returned zeros then fail the caller's checks of rate and
  // channels. The fixed offsets below hold for the plain layout, a 16-byte format chunk followed
  // directly by the data chunk, with samples from byte 44 on.
  if (b.size() < 44) return w;
  // The top byte is widened before the shift, as a value of 128 or more shifted by 24 would not
  // fit an int.
  auto u32 = [&](size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24; };
  w.channels = b[22] | b[23] << 8;
  w.rate = u32(24);
  w.bits = b[34] | b[35] << 8;
  uint32_t size = u32(40);
  // Bounded by both the size in the header and the real end of the file. A header that claims too
  // little therefore shows up as missing samples in the length checks.
  for (size_t i = 44; i + 1 < 44 + static_cast<size_t>(size) && i + 1 < b.size(); i += 2)
    w.samples.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
  return w;
}

// --- under the host -----------------------------------------------------------

const std::string kHost = std::string(VEMO_BINARY_DIR) + "/src/platform/vemo-play";

// The players of the run whose host is `host`: their device is named after it.
std::vector<pid_t> players_of_host(pid_t host) {
  std::vector<pid_t> found;
  std::string want = std::string(platform::kDeviceEnv) + "=/vemo-" + std::to_string(host) + "-";
  for (pid_t pid : processes_named("vemomuz")) {
    std::optional<std::string> env = testkit::read_proc(pid, "environ");
    if (env && env->find(want) != std::string::npos && alive(pid)) found.push_back(pid);
  }
  return found;
}

TEST_F(PlayerTest, TheHostLeavesNoPlayerBehind) {
  ASSERT_TRUE(std::filesystem::exists(kHost)) << kHost;
  struct Case {
    const char* program;
    bool cut_short;
    const char* rule;
  } cases[] = {
      // The program goes on until the test has seen the music under way,
      // however long the machine takes to start it.
      {"until [ -e end ]; do sleep 0.01; done", true, "the user ends the run while the music plays"},
      {"until [ -e end ]; do sleep 0.01; done", false, "the program ends without stopping the music"},
  };
  for (const Case& c : cases) {
    std::string script = kPlayer + " " + kTheme + "; " + c.program;
    pid_t host = fork();
    if (host == 0) {
      unsetenv("VEMO_DEVICE");
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(kHost.c_str(), "vemo-play", "--headless", "--clock", "real", "-C", dir.path().c_str(), "--", "/bin/sh",
            "-c", script.c_str(), nullptr);
      _exit(127);
    }
    // The player goes to the background by starting itself anew: for a
    // moment the one the batch started and the resident one are both there.
    // Wait for the resident one alone.
    std::vector<pid_t> players;
    testkit::wait_until([&] { return (players = players_of_host(host)).size() == 1; }, 60);
    if (players.size() != 1u) {
      kill(host, SIGTERM);
      waitpid(host, nullptr, 0);
    }
    ASSERT_EQ(players.size(), 1u) << c.rule << ": the music started under the host";
    if (c.cut_short) {
      kill(host, SIGTERM);
    } else {
      dir.write("end", std::string());
    }
    int status = 0;
    waitpid(host, &status, 0);
    bool stopped = gone_within(players[0], 1000ms);
    if (!stopped) kill(players[0], SIGKILL);
    EXPECT_TRUE(stopped) << c.rule << ": no player is left once the host has returned";
  }
}

TEST_F(PlayerTest, ARecordedShowHasMusicForEveryRetrace) {
  // The bundled show, headless in the virtual clock, as the recorder runs it:
  // the music file holds exactly the frames up to the last retrace.
  const std::string show = std::string(VEMO_BINARY_DIR) + "/show";
  ASSERT_TRUE(std::filesystem::exists(show + "/vemo.exe")) << "the default show is built into " << show;
  std::filesystem::copy(show, dir.path() + "/show");
  std::string wav = dir.path() + "/music.wav", log = dir.path() + "/frames.log";
  pid_t host = fork();
  if (host == 0) {
    unsetenv("VEMO_DEVICE");
    setenv(platform::kAudioOutEnv, wav.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(kHost.c_str(), "vemo-play", "--headless", "--frame-log", log.c_str(), "-C", (dir.path() + "/show").c_str(),
          nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(host, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream frames(log);
  uint64_t last_tick = 0;
  // stoull() takes the number at the start of each line and ignores the rest; after the loop the
  // number of the last line remains.
  for (std::string line; std::getline(frames, line);) last_tick = std::stoull(line);
  ASSERT_GT(last_tick, 0u);
  Wav w = read_wav(wav);
  EXPECT_EQ(w.rate, 44100u);
  EXPECT_EQ(w.channels, 2u);
  // sample_at_tick() counts frames and the file holds two samples for each. The start of the music
  // cancels out: render_virtual() writes sample_at_tick(start) frames of silence and then the
  // difference up to the end.
  EXPECT_EQ(static_cast<int64_t>(w.samples.size()), 2 * sample_at_tick(last_tick))
      << last_tick << " retraces";
  size_t loud = 0;
  for (size_t i = 0; i < std::min<size_t>(w.samples.size(), 2 * 44100 * 10); ++i) loud += std::abs(w.samples[i]) > 64;
  EXPECT_GT(loud, 44100u) << "the music plays from the start of the show";
}

// --- the virtual clock ------------------------------------------------------

class VirtualClockTest : public PlayerTest {
 protected:
  // Plays `music` from retrace `start` to retrace `end` and returns the WAV.
  Wav record(const std::string& music, uint64_t start, uint64_t end) {
    DeviceState* d = platform::create_device(Clock::Virtual, platform::kSpeedNative);
    EXPECT_NE(d, nullptr);
    std::string out = dir.path() + "/music.wav";
    // Every recording of a test uses the same path, so an older file has to go, or the check that
    // the first call writes nothing would fail.
    std::filesystem::remove(out);
    std::vector<std::string> env = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + dir.path() + "/live.raw",
                                    std::string(platform::kAudioOutEnv) + "=" + out};
    // No host is running, so the test moves the clock itself. The first call copies this value as
    // the start of the music; the later change to `end` stands for the time the show took.
    d->tick = start;
    Result first = run({music}, env);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(registered(d).empty()) << "nothing plays live in the virtual clock";
    EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is written before the second call";
    d->tick = end;  // the show ran
    Result second = run({}, env);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/live.raw")) << "no audio device was opened";
    return read_wav(out);
  }
};

TEST_F(VirtualClockTest, TheWavSpansExactlyTheRetracesFromZero) {
  struct Case {
    uint64_t start, end;
    const char* rule;
  } cases[] = {
      {0, 701, "started at retrace 0, as through the launcher"},
      {140, 841, "started late: silence before the music"},
      {5, 5, "no retrace between the calls: silence only up to the start"},
  };
  for (const Case& c : cases) {
    Wav w = record(kTheme, c.start, c.end);
    EXPECT_EQ(w.rate, 44100u) << c.rule;
    EXPECT_EQ(w.channels, 2u) << c.rule;
    EXPECT_EQ(w.bits, 16u) << c.rule;
    ASSERT_EQ(static_cast<int64_t>(w.samples.size()), 2 * sample_at_tick(c.end)) << c.rule;
    size_t lead_in = static_cast<size_t>(2 * sample_at_tick(c.start));
    // The silence must be exactly zero, not merely quiet. In the case from 5 to 5 this covers the
    // whole file, as the rendering loop has no frame to do.
    for (size_t i = 0; i < lead_in; ++i) ASSERT_EQ(w.samples[i], 0) << c.rule << ": sample " << i;
    size_t loud = 0;
    for (size_t i = lead_in; i < w.samples.size(); ++i) loud += std::abs(w.samples[i]) > 64;
    if (c.end > c.start) {
      EXPECT_GT(loud, w.samples.size() / 10) << c.rule << ": music after the start";
    }
    platform::remove_device();
  }
}

TEST_F(VirtualClockTest, RecordingsAreTheSameOnEveryRun) {
  Wav a = record(kTheme, 10, 400);
  platform::remove_device();
  Wav b = record(kTheme, 10, 400);
  // Two recordings that both failed would be empty and compare as equal.
  ASSERT_FALSE(a.samples.empty());
  EXPECT_EQ(a.samples, b.samples);
}

// A user's own module, in another format: a four-channel ProTracker MOD with
// one looped square wave, one note long.
std::vector<uint8_t> protracker_mod() {
  std::vector<uint8_t> m(20, 0);                 // title
  for (int s = 0; s < 31; ++s) {
    std::vector<uint8_t> header(30, 0);         // name, then big-endian words
    if (s == 0) {
      // The low byte of a big-endian word. Lengths count words of two bytes, so 16 stands for the
      // 32 bytes of sample data appended at the end.
      header[23] = 16;                          // length: 16 words
      header[25] = 64;                          // volume
      header[29] = 16;                          // loop: all 16 words
    }
    m.insert(m.end(), header.begin(), header.end());
  }
  m.push_back(1);    // song length
  m.push_back(127);
  m.insert(m.end(), 128, 0);  // order: pattern 0
  for (char c : std::string("M.K.")) m.push_back(static_cast<uint8_t>(c));
  // 64 rows of 4 channels with 4 bytes a cell. In the first cell the period takes the low half of
  // byte 0 and all of byte 1, 0x1AC or 428; the sample number is split between the high halves of
  // bytes 0 and 2, here 0 and 1.
  std::vector<uint8_t> pattern(64 * 4 * 4, 0);
  pattern[0] = 0x01;  // sample 1, period 0x1AC (C-2)
  pattern[1] = 0xAC;
  pattern[2] = 0x10;
  m.insert(m.end(), pattern.begin(), pattern.end());
  // Signed 8-bit samples: 16 at +96, then 16 at -96, which is one full period of the square wave.
  for (int i = 0; i < 32; ++i) m.push_back(i < 16 ? 0x60 : 0xA0);
  return m;
}

TEST_F(VirtualClockTest, AUsersOwnModulePlaysTheSameWay) {
  dir.write("vemodata.911", protracker_mod());
  Wav w = record("vemodata.911", 0, 140);
  ASSERT_EQ(static_cast<int64_t>(w.samples.size()), 2 * sample_at_tick(140));
  size_t loud = 0;
  for (int16_t v : w.samples) loud += std::abs(v) > 64;
  EXPECT_GT(loud, w.samples.size() / 2) << "the square wave sounds";
}

TEST_F(VirtualClockTest, MusicDeeperThanTheDeviceKeepsAPathStillPlays) {
  // A show directory whose absolute path is longer than the device holds:
  // the batch file names the music relative to it, and the recording keeps
  // its music.
  std::string deep = dir.path();
  // Six levels of 201 characters add 1206 to the path, while each single name stays within the 255
  // characters Linux file systems commonly allow.
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  ASSERT_GE(std::filesystem::canonical(deep).string().size(), platform::kMusicPathBytes);
  std::filesystem::copy_file(kTheme, deep + "/vemodata.911");
  // realpath() gives a path too long for the device, so note_virtual_start() keeps "vemodata.911"
  // as given. The second call opens that relative name, so the directory may be changed back only
  // after record() has made both calls.
  ASSERT_EQ(chdir(deep.c_str()), 0);
  Wav w = record("vemodata.911", 0, 140);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_EQ(static_cast<int64_t>(w.samples.size()), 2 * sample_at_tick(140));
  size_t loud = 0;
  for (int16_t v : w.samples) loud += std::abs(v) > 64;
  EXPECT_GT(loud, w.samples.size() / 10) << "the music is there";
}

TEST_F(VirtualClockTest, WithoutAnAudioFileNothingIsWritten) {
  DeviceState* d = platform::create_device(Clock::Virtual, platform::kSpeedNative);
  ASSERT_EQ(run({kTheme}, {platform::kAudioOutEnv}).status, 0);
  // The first call notes the music without looking at the output variable. The second clears the
  // flag before it finds the variable unset, so the music is dropped and not left for a later
  // call.
  EXPECT_EQ(d->music_started, 1u);
  d->tick = 100;
  Result second = run({}, {platform::kAudioOutEnv});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(d->music_started, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(VirtualClockTest, AnAudioFileThatCannotBeWrittenIsReported) {
  DeviceState* d = platform::create_device(Clock::Virtual, platform::kSpeedNative);
  std::vector<std::string> env = {std::string(platform::kAudioOutEnv) + "=/nonexistent-dir/music.wav"};
  ASSERT_EQ(run({kTheme}, env).status, 0);
  d->tick = 100;
  Result second = run({}, env);
  EXPECT_EQ(second.status, 0);
  // The unwritable path is reported by the second call, since render_virtual() is what opens the
  // file. Just the beginning of the message is compared.
  EXPECT_EQ(second.err.rfind("vemomuz: cannot create /nonexistent-dir/music.wav", 0), 0u) << second.err;
}

}  // namespace
}  // namespace vemo::music
