// The host's run, step by step (run_host below reads as this list):
//   1. find the show directory, look at its files, and find the program to
//      run in it; for vemo.exe, take the show directory's lock (one run of
//      a show directory at a time);
//   2. start the run's guard, which ends the run if the host is killed, and
//      make the private copy of a show that cannot be played in place;
//   3. open the sinks (frame log, snapshots, window, recorder), and with
//      them choose the clock;
//   4. create the device and attach as the ring's consumer, then start the
//      program in a process group of its own, in the show directory, with
//      the directory of our own programs (vemo.exe, vemo-cmd) on its PATH;
//   5. drain the ring into the sinks until the program ends -- or, when the
//      user asks (a signal, the window closed), stop every process of the
//      group;
//   6. stop the background players that registered with the device and any
//      process left in the group, finish the sinks, remove the launcher's
//      temporary files if the run left them, remove the device.
#include "platform/host/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/frame_log.h"
#include "platform/host/guard.h"
#include "platform/host/processes.h"
#include "platform/host/show_check.h"
#include "platform/host/show_parts.h"
#include "platform/launcher_files.h"
#include "platform/process.h"
#include "platform/recorder_sink.h"
#include "platform/retrace.h"
#include "platform/sparse_copy.h"
#include "platform/window_module.h"
#include "vemo_version.h"

namespace vemo::platform {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kIdlePollNs = 10000000;  // how often the host looks up while no frame comes

volatile std::sig_atomic_t g_signal = 0;
// A child of the host ended (or may have): only then is it asked which.
volatile std::sig_atomic_t g_child_changed = 1;

// Ctrl+Z (SIGTSTP) asks the whole run to stop: the host stops the show's
// group and the players with it, and continues them when it is continued.
volatile std::sig_atomic_t g_stop_asked = 0;

// With --loop, SIGUSR1 ends the round at once and the next one begins.
volatile std::sig_atomic_t g_next_round = 0;

void on_signal(int sig) {
  g_signal = sig;
  interrupt_recordings();
}
void on_next_round(int) { g_next_round = 1; }
void on_child(int) { g_child_changed = 1; }
void on_stop(int) { g_stop_asked = 1; }

void install_signal_handlers(bool loop) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal wakes the waits
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_stop;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &sa, nullptr);
  if (loop) {
    sa.sa_handler = on_next_round;
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
  }
  // A child's end wakes the wait for a frame (a futex wait with a time limit
  // ends on any handled signal) and restarts every other call.
  sa.sa_handler = on_child;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

std::string own_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Where temporary files go: $TMPDIR, or /tmp.
std::string temporary_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

// A registered player belongs to this run when it was started with our
// device: a pid from the table might have been reused by then.
bool belongs_to_run(pid_t pid, pid_t pgid, const std::string& device) {
  if (pid <= 0) return false;
  if (getpgid(pid) == pgid) return true;
  return has_device_env(pid, device);
}

// --- 1. the show and the program ---------------------------------------------

// A show for vemo.exe is looked at before the chain starts: one line per
// problem, naming its fix; the show then runs as its rules say. A
// directory without any of its data files is no show at all (false),
// unless it brings a vemo.exe of its own, which may read other files.
bool look_at_show(const HostOptions& options, const std::string& show_dir, const std::string& named) {
  const bool own_program = is_executable_file(show_dir + "/vemo.exe");
  if (!options.program.empty() || (!holds_show_data(show_dir) && own_program)) return true;
  if (!holds_show_data(show_dir)) {
    std::fprintf(stderr,
                 "vemo-play: %s holds no show: none of its data files (vemodata.000 and the rest) is there; "
                 "make them with vemokit, or name a show with -C DIR\n",
                 named.c_str());
    return false;
  }
  for (const ShowProblem& p : quick_check_show(show_dir))
    std::fprintf(stderr, "vemo-play: %s: %s\n", severity_name(p.severity), p.text.c_str());
  return true;
}

// The show directory the options name, absolute, and in *named as the user
// named it; "" (and a message) when there is none.
std::string find_show_dir(const HostOptions& options, std::string* named_out) {
  std::string named = options.show_dir;
  if (named.empty() && !options.program.empty()) named = ".";
  if (named.empty()) {
    named = bundled_show_dir();
    if (named.empty()) {
      std::fprintf(stderr, "vemo-play: the bundled show is not built (it goes to build/show); "
                           "name a show directory with -C DIR\n");
      return "";
    }
  }
  std::error_code ec;
  std::string show_dir = fs::absolute(named, ec).lexically_normal().string();
  if (show_dir.size() > 1 && show_dir.back() == '/') show_dir.pop_back();
  // A name the system cannot take (longer than it allows, a loop of links,
  // no permission) is reported as such; only what is there and is no
  // directory is "not a directory".
  const bool is_dir = !ec && fs::is_directory(show_dir, ec);
  if (ec) {
    std::fprintf(stderr, "vemo-play: %s: %s\n", named.c_str(), ec.message().c_str());
    return "";
  }
  if (!is_dir) {
    std::fprintf(stderr, "vemo-play: %s is not a directory\n", named.c_str());
    return "";
  }
  *named_out = named;
  return show_dir;
}

// The launcher writes its batch file and the player's copy beside the
// data files, as on DOS, under names of its own: two runs of one show
// directory at once would write, run and delete each other's. So a show
// directory is played by one run at a time. The lock is the kernel's (flock
// on the directory itself): nothing is written for it, and it goes with the
// last process that holds it -- the host, and the guard, which holds it
// until it has cleaned up after a host killed outright.
struct ShowLock {
  int fd = -1;
  ShowLock() = default;
  ShowLock(const ShowLock&) = delete;
  ShowLock& operator=(const ShowLock&) = delete;
  ~ShowLock() {
    if (fd >= 0) close(fd);
  }
};

// False (with a message) when another run plays the directory. A
// directory that cannot be opened or locked (a file system without locks)
// is played unlocked, as before.
bool lock_show_dir(const std::string& show_dir, ShowLock* lock) {
  int fd = open(show_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) return true;
    std::fprintf(stderr, "vemo-play: %s is being played by another run: one run of a show directory at a time\n",
                 show_dir.c_str());
    return false;
  }
  lock->fd = fd;
  return true;
}

// The bundled show of an installation lies where its user may not write
// (PREFIX/share/vemo/show). Such a show is played from a private copy in
// the temporary directory, which goes when the run ends (the guard removes
// it if the host dies). A directory named with -C is always played where it
// is: it is the user's, and a read-only one gets the launcher's own message.
bool plays_from_copy(const HostOptions& options, const std::string& show_dir) {
  return options.show_dir.empty() && options.program.empty() && access(show_dir.c_str(), W_OK) != 0;
}

std::vector<std::string> g_show_copies;

// Copies the regular files of a show directory (the data files, a vemo.exe
// of its own) into `dir`, with their modes and holes; "" or the cause of
// the failure.
std::string copy_show_files(const std::string& from, const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return ec.message();
  for (const fs::directory_entry& e : it) {
    if (!e.is_regular_file(ec)) continue;
    std::string name = e.path().filename().string();
    int in = open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      std::string why = name + ": " + (in < 0 ? std::strerror(errno) : "not a regular file");
      if (in >= 0) close(in);
      return why;
    }
    int out = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
      close(in);
      return std::strerror(errno);
    }
    int error = copy_file_bytes(in, out, st.st_size) ? 0 : errno;
    if (close(out) != 0 && error == 0) error = errno;
    close(in);
    if (error != 0) return std::strerror(error);
  }
  return "";
}

// The launcher writes its batch file and copies the player where it plays:
// the room for them is taken once before the show starts, so that a full
// temporary directory is said now instead of playing a show with no music.
std::string reserve_launcher_room(const std::string& dir) {
  struct stat player {};
  off_t room = 65536;
  if (stat((dir + "/vemodata.69").c_str(), &player) == 0 && S_ISREG(player.st_mode))
    room += std::min<off_t>(player.st_size, static_cast<off_t>(player.st_blocks) * 512);
  std::string probe = dir + "/.room-XXXXXX";
  int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  int error = posix_fallocate(fd, 0, room);
  close(fd);
  unlink(probe.c_str());
  return error == 0 ? "" : std::strerror(error);
}

// A private copy of the show in the temporary directory; "" (and the
// cause in *why) when none can be made.
std::string copy_of_show(const std::string& show_dir, RunGuard* guard, std::string* why) {
  std::string tmpl = temporary_dir() + "/vemo-show-XXXXXX";
  char* dir = mkdtemp(tmpl.data());
  if (dir == nullptr) {
    *why = std::strerror(errno);
    return "";
  }
  guard->remove_tree(dir);
  *why = copy_show_files(show_dir, dir);
  if (why->empty()) *why = reserve_launcher_room(dir);
  if (!why->empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return "";
  }
  g_show_copies.push_back(dir);
  return dir;
}

void remove_show_copies() {
  std::error_code ec;
  for (const std::string& copy : g_show_copies) fs::remove_all(copy, ec);
  g_show_copies.clear();
}

struct Program {
  std::vector<std::string> argv;
  std::string path_prepend;  // put on the child's PATH first
};

bool choose_program(const HostOptions& options, const std::string& show_dir, Program* program) {
  std::string built = built_vemo_exe();
  if (!built.empty()) program->path_prepend = fs::path(built).parent_path().string();
  if (!options.program.empty()) {
    program->argv = options.program;
    // A path is taken from where vemo-play was started; a bare name is
    // looked up on PATH.
    if (program->argv[0].find('/') != std::string::npos) program->argv[0] = fs::absolute(program->argv[0]).string();
    return true;
  }
  if (is_executable_file(show_dir + "/vemo.exe")) {
    program->argv = {"./vemo.exe"};
    return true;
  }
  if (built.empty()) {
    std::fprintf(stderr, "vemo-play: %s has no vemo.exe, and none was built with vemo-play\n", show_dir.c_str());
    return false;
  }
  program->argv = {built};
  return true;
}

// --- 3. the sinks --------------------------------------------------------------

struct Sinks {
  std::vector<std::unique_ptr<FrameSink>> list;
  std::vector<std::string> outputs;  // what the frames go to, for the user
  bool headless = false;
  std::string audio_path;  // the music the recorder takes ("" when none)
  bool opened = false;     // by a round before (--loop)

  ~Sinks() {
    // The music's temporary directory goes however the run ends, also when
    // it cannot be started.
    if (audio_path.empty()) return;
    std::error_code ignored;
    fs::remove_all(fs::path(audio_path).parent_path(), ignored);
  }
};

bool add(Sinks* sinks, std::unique_ptr<FrameSink> sink, const std::string& error, const std::string& output) {
  if (!sink) {
    std::fprintf(stderr, "vemo-play: %s\n", error.c_str());
    return false;
  }
  sinks->list.push_back(std::move(sink));
  sinks->outputs.push_back(output);
  return true;
}

// The window, from vemo-window.so: beside vemo-play in the build tree, or
// where the installation puts the programs vemo-play runs. Only a run that
// opens a window loads it, and SDL with it.
bool open_window(const HostOptions& options, Sinks* sinks) {
  if (std::string none = no_display_named(); !none.empty()) {
    std::fprintf(stderr, "vemo-play: %s: running headless\n", none.c_str());
    return false;
  }
  std::string error;
  std::string dir = own_dir();
  const WindowModule* module = load_window_module({dir, dir + "/" VEMO_PROGRAMS_FROM_BIN}, &error);
  if (!module) {
    std::fprintf(stderr, "vemo-play: cannot open a window (%s): running headless\n", error.c_str());
    return false;
  }
  if (std::string reason = module->no_display_reason(); !reason.empty()) {
    std::fprintf(stderr, "vemo-play: %s: running headless\n", reason.c_str());
    return false;
  }
  auto window = module->open_window_sink(options.window, &error);
  if (!window) {
    std::fprintf(stderr, "vemo-play: cannot open a window (%s): running headless\n", error.c_str());
    return false;
  }
  sinks->list.push_back(std::move(window));
  return true;
}

// The recorder, and the music it takes from the player of a run in the
// virtual clock (through a WAV file in a temporary directory).
bool open_recorder(const HostOptions& options, const std::string& show_dir, Sinks* sinks, RunGuard* guard) {
  std::string tmpl = temporary_dir() + "/vemo-audio-XXXXXX";
  char* dir = mkdtemp(tmpl.data());
  if (!dir) {
    // Without it the recording would have no sound, and say nothing.
    std::fprintf(stderr, "vemo-play: cannot record to %s: no room for the music in %s: %s\n", options.record.c_str(),
                 temporary_dir().c_str(), std::strerror(errno));
    return false;
  }
  guard->remove_tree(dir);
  sinks->audio_path = std::string(dir) + "/music.wav";
  RecorderOptions recorder;
  recorder.path = options.record;
  recorder.scale = options.record_scale;
  recorder.audio_path = sinks->audio_path;
  recorder.progress = isatty(STDERR_FILENO);
  if (recorder.progress) {
    // The same show at the same speed with no sink gives the total.
    recorder.count_command = {"/proc/self/exe", "--headless", "--clock", "virtual", "--speed",
                              options.speed == 0 ? std::string("native") : std::to_string(options.speed)};
    // vemo.exe counts in a copy of its own: the show directory is this
    // run's. Without a copy there is no total.
    std::string why;
    std::string count_dir = options.program.empty() ? copy_of_show(show_dir, guard, &why) : options.show_dir;
    if (!count_dir.empty()) recorder.count_command.insert(recorder.count_command.end(), {"-C", count_dir});
    if (options.program.empty() && count_dir.empty()) recorder.count_command.clear();
    if (!options.program.empty()) {
      recorder.count_command.push_back("--");
      recorder.count_command.insert(recorder.count_command.end(), options.program.begin(), options.program.end());
    }
  }
  std::string error;
  if (!add(sinks, open_recorder_sink(recorder, &error), error, "the recording " + options.record)) return false;
  if (!sinks->audio_path.empty()) setenv(kAudioOutEnv, sinks->audio_path.c_str(), 1);
  return true;
}

bool open_sinks(const HostOptions& options, const std::string& show_dir, Sinks* sinks, RunGuard* guard) {
  std::string error;
  if (!options.frame_log.empty()) {
    bool live = options.clock_given && options.clock == Clock::Real;
    std::string side;
    if (!add(sinks, open_frame_log_sink(options.frame_log, &error, live, &side), error,
             "the frame log " + options.frame_log))
      return false;
    if (!side.empty()) guard->remove_file(side);
  }
  if (!options.snapshot_dir.empty() &&
      !add(sinks, open_snapshot_sink(options.snapshot_dir, options.snapshot_ticks, &error), error,
           "snapshots in " + options.snapshot_dir))
    return false;
  sinks->headless = options.headless || !open_window(options, sinks);
  if (!options.record.empty() && !open_recorder(options, show_dir, sinks, guard)) return false;
  if (sinks->headless && !options.headless) {
    std::string where;
    for (const std::string& o : sinks->outputs) where += (where.empty() ? "" : " and ") + o;
    std::fprintf(stderr, "vemo-play: the frames go to %s\n",
                 where.empty() ? "no sink (see --frame-log, --snapshot)" : where.c_str());
  }
  return true;
}

// --- 4. the device and the program ---------------------------------------------

// Forks the program into a process group of its own. In the child only
// async-signal-safe calls and exec follow the fork.
pid_t start_program(const Program& program, const std::string& show_dir) {
  std::vector<char*> argv;
  for (const std::string& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The run's own programs are named to the interpreter directly, and also
  // put first on PATH where PATH can hold the directory (not when its name
  // has a colon, PATH's separator).
  if (!program.path_prepend.empty()) setenv(vemo::platform::kProgramDirEnv, program.path_prepend.c_str(), 1);
  std::string path = program.path_prepend.find(':') == std::string::npos ? program.path_prepend : "";
  if (const char* old = std::getenv("PATH"); old && *old) path += (path.empty() ? "" : ":") + std::string(old);
  if (!path.empty()) setenv("PATH", path.c_str(), 1);
  std::fflush(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) setpgid(pid, pid);  // also here, so the group exists before we signal it
    return pid;
  }
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // the host killed outright takes the run with it
  if (getppid() != parent) _exit(128 + SIGTERM);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
  if (chdir(show_dir.c_str()) != 0) {
    dprintf(STDERR_FILENO, "vemo-play: cannot enter %s: %s\n", show_dir.c_str(), strerror(errno));
    _exit(127);
  }
  execvp(argv[0], argv.data());
  dprintf(STDERR_FILENO, "vemo-play: cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

// What the end of a run needs, kept where an unexpected exit() can reach it:
// a library may end the host on its own (Xlib does when the X server goes
// away), and the run must not outlive it.
struct RunState {
  bool active = false;
  DeviceState* d = nullptr;
  pid_t pid = -1;
  std::string device;
  std::string show_dir;
  std::vector<bool> existed;  // which of kLauncherFiles were there before the run
  RunGuard* guard = nullptr;
};
RunState g_run;

// Stops the background players the run registered, anything left in its
// process group, and any other process that carries its device.
void stop_run_processes(const RunState& run) {
  std::vector<pid_t> players;
  for (auto& slot : run.d->players) {
    pid_t p = slot.exchange(0);
    if (belongs_to_run(p, run.pid, run.device)) players.push_back(p);
  }
  reap_children();
  for (pid_t p : stray_processes(run.device))
    if (std::find(players.begin(), players.end(), p) == players.end()) players.push_back(p);
  stop_processes(players, run.pid);
  reap_children();
}

// The whole run stops together, on Ctrl+Z: the show's process group and the
// players the run registered (each in a session of its own), then the host
// itself. When the host is continued (fg, bg, SIGCONT), so is the rest.
void stop_whole_run(const RunState& run) {
  g_stop_asked = 0;
  std::vector<pid_t> players;
  for (auto& slot : run.d->players) {
    pid_t p = slot.load(std::memory_order_acquire);
    if (belongs_to_run(p, run.pid, run.device)) players.push_back(p);
  }
  for (pid_t p : stray_processes(run.device))
    if (std::find(players.begin(), players.end(), p) == players.end()) players.push_back(p);
  kill(-run.pid, SIGSTOP);
  for (pid_t p : players) kill(p, SIGSTOP);
  kill(getpid(), SIGSTOP);
  // Continued.
  for (pid_t p : players) kill(p, SIGCONT);
  kill(-run.pid, SIGCONT);
}

// Removes the launcher's temporary files that the run left behind.
void remove_run_files(const RunState& run) {
  std::error_code ec;
  for (size_t i = 0; i < std::size(kLauncherFiles); ++i)
    if (!run.existed[i]) fs::remove(run.show_dir + "/" + kLauncherFiles[i], ec);
}

// Every process of the run stops, none waits on the ring.
void stop_everyone(DeviceState* d) {
  d->stop_requested.store(1, std::memory_order_release);
  d->consumer_done.store(1, std::memory_order_release);
}

void end_run_at_exit() {
  if (!g_run.active) return;
  g_run.active = false;
  stop_everyone(g_run.d);
  stop_processes({g_run.pid}, g_run.pid);
  stop_run_processes(g_run);
  remove_run_files(g_run);
  remove_show_copies();
  if (g_run.guard) g_run.guard->dismiss();
}

// Creates the device, starts the program on it and makes the run's end
// reachable from exit(). False (with a message) when the run cannot start.
bool start_run(const HostOptions& options, const Sinks& sinks, const std::string& show_dir, const Program& program,
               const StartPoint& start, RunGuard* guard) {
  Clock clock = options.clock_given ? options.clock : (sinks.headless ? Clock::Virtual : Clock::Real);
  // Ask the run's orphans (a resident player) to come to us, so that they
  // can be waited for and none is left behind.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  install_signal_handlers(options.loop);
  std::vector<bool> existed;
  for (const char* name : kLauncherFiles) {
    std::error_code ec;
    std::string path = show_dir + "/" + name;
    existed.push_back(fs::exists(path, ec));
    if (!existed.back()) guard->remove_file(path);
  }

  // A run started at a part goes in the virtual clock until the part comes.
  DeviceState* d = create_device(start.armed ? Clock::Virtual : clock, options.speed);
  if (!d) {
    std::fprintf(stderr, "vemo-play: cannot create the display device in /dev/shm: %s\n", std::strerror(errno));
    return false;
  }
  d->start = start;
  d->start.clock_from = clock;
  std::string device = device_name();
  guard->remove_device(device);
  d->consumer_attached.store(1, std::memory_order_release);

  pid_t pid = start_program(program, show_dir);
  if (pid < 0) {
    std::fprintf(stderr, "vemo-play: cannot start %s: %s\n", program.argv[0].c_str(), std::strerror(errno));
    remove_device();
    return false;
  }
  guard->stop_group(pid);
  g_run = RunState{true, d, pid, device, show_dir, existed, guard};
  static const bool at_exit_registered = std::atexit(end_run_at_exit) == 0;
  (void)at_exit_registered;
  return true;
}

// --- 5. the frames ---------------------------------------------------------------

// A run started at a part: the frames before it go to no sink. A sink takes
// a repeated frame as the one before it, so the last frame with a picture
// is kept, and the first frame shown carries it.
class StartFilter {
 public:
  explicit StartFilter(bool active) : active_(active) {}
  // The frame to hand to the sinks, or null when f is not to be seen.
  const Frame* pass(const DeviceState* d, const Frame& f) {
    if (!active_) return &f;
    uint64_t from = d->shown_from.load(std::memory_order_acquire);
    if (from == 0 || f.tick < from) {
      if (!f.repeat) {
        if (!held_) held_ = std::make_unique<Frame>();
        std::memcpy(static_cast<void*>(held_.get()), &f, sizeof f);
      }
      return nullptr;
    }
    active_ = false;
    if (!f.repeat || !held_) return &f;
    held_->tick = f.tick;
    held_->mode = f.mode;
    held_->repeat = 0;
    return held_.get();
  }

 private:
  bool active_;
  std::unique_ptr<Frame> held_;
};

bool g_user_stopped = false;  // Esc or the window closed

struct Drained {
  bool program_ended = false;
  int status = 0;  // the program's wait status, when it ended
};

// Hands every frame of the ring to the sinks, straight from its slot (a
// repeated frame comes as its tick alone; each sink keeps what it needs of
// the frame before), until the program has ended and its last frame is
// out, a signal comes or the user closes the window. The frames published
// before the signal still go to the sinks, those after it do not.
Drained drain_until_end(DeviceState* d, pid_t pid, Sinks* sinks, StartFilter* filter) {
  Drained end;
  bool user_stop = false;
  bool signalled = false;
  uint32_t last_wanted = 0;  // with a signal: the count of frames published before it
  auto drain = [&] {
    while (const Frame* f = next_frame(d)) {
      // A sink slower than the show keeps the ring full: look up after
      // every frame.
      if (g_signal && !signalled) {
        signalled = true;
        last_wanted = d->published.load(std::memory_order_acquire);
      }
      if (signalled && d->consumed.load(std::memory_order_relaxed) == last_wanted) return;
      if (g_next_round && !signalled) return;
      if (g_stop_asked && !signalled) stop_whole_run(g_run);
      if (const Frame* shown = filter->pass(d, *f))
        for (auto& sink : sinks->list)
          if (!sink->frame(*shown)) user_stop = true;
      release_frame(d);
      if (user_stop) return;
    }
  };
  for (;;) {
    drain();
    if (g_stop_asked && !g_signal) stop_whole_run(g_run);
    if (g_next_round && !user_stop && !g_signal) break;
    if (user_stop || g_signal) {
      if (!user_stop && !signalled) drain();  // the frames of the moment the signal came
      break;
    }
    if (end.program_ended) {
      if (!next_frame(d)) break;
      continue;
    }
    if (g_child_changed) {
      g_child_changed = 0;
      if (waitpid(pid, &end.status, WNOHANG) == pid) {
        end.program_ended = true;
        continue;  // take the frames it published before it ended
      }
    }
    for (auto& sink : sinks->list)
      if (!sink->idle()) user_stop = true;
    wait_for_frame(d, kIdlePollNs);
  }
  g_user_stopped = user_stop;
  return end;
}

// --- 6. the end ------------------------------------------------------------------

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Ends whatever is left of the run and returns the status of the program,
// or of the signal that cut the run short.
int end_program(DeviceState* d, pid_t pid, const Drained& drained, Sinks* sinks) {
  int result;
  if (drained.program_ended) {
    result = exit_status_of(drained.status);
    // A program ended by a signal did not show the whole show: what was
    // made of it is no recording of the show.
    if (WIFSIGNALED(drained.status))
      for (auto& sink : sinks->list) sink->cut_short();
  } else {
    stop_everyone(d);
    stop_processes({pid}, pid);
    int status;
    waitpid(pid, &status, 0);
    for (auto& sink : sinks->list) sink->cut_short();
    result = g_signal ? 128 + g_signal : 0;
  }
  d->consumer_done.store(1, std::memory_order_release);
  // The background players the run registered, and anything left in its group.
  stop_run_processes(g_run);
  // The host is all that is left of the run: Ctrl+Z stops it as any program.
  std::signal(SIGTSTP, SIG_DFL);
  return result;
}

// Finishes every sink; false when one of them failed.
bool finish_sinks(Sinks* sinks) {
  bool failed = false;
  for (auto& sink : sinks->list) {
    sink->finish();
    failed = failed || sink->failed();
  }
  sinks->list.clear();
  if (!sinks->audio_path.empty()) unsetenv(kAudioOutEnv);
  return !failed;
}

void report_length(uint64_t ticks) {
  double seconds = static_cast<double>(ticks) / kRetraceHz;
  std::fprintf(stderr, "vemo-play: the run took %llu retraces (%d:%04.1f at %.3f Hz)\n",
               static_cast<unsigned long long>(ticks), static_cast<int>(seconds) / 60,
               seconds - 60 * (static_cast<int>(seconds) / 60), kRetraceHz);
}

}  // namespace

std::string built_vemo_exe() {
  std::string dir = own_dir();
  // Beside vemo-play, in the build tree, or where the installation puts it.
  for (const std::string& candidate :
       {dir + "/vemo.exe", dir + "/../main/vemo.exe", dir + "/" VEMO_PROGRAMS_FROM_BIN "/vemo.exe"})
    if (is_executable_file(candidate)) return fs::weakly_canonical(candidate).string();
  return "";
}

std::string bundled_show_dir() {
  // The build puts the default show in <build>/show, with vemo-play in
  // <build>/src/platform; an installation in PREFIX/share/vemo/show, with
  // vemo-play in PREFIX/bin.
  std::error_code ec;
  for (const fs::path& dir : {fs::path(own_dir()) / "../../show", fs::path(own_dir()) / VEMO_SHOW_FROM_BIN})
    if (fs::exists(dir / "vemodata.008", ec)) return fs::weakly_canonical(dir, ec).string();
  return "";
}

namespace {

// One run of the show, from the guard to the device removed. The sinks are
// opened by the first round and stay open for the next (a loop keeps its
// window); *again tells whether a loop goes on. `lock_fd` is the show
// directory's lock, held for every round, or -1.
int run_once(const HostOptions& options, std::string show_dir, bool from_copy, int lock_fd, const Program& program,
             const StartPoint& start, const std::string& part, Sinks* sinks_kept, bool* again) {
  *again = false;
  RunGuard guard;
  if (!guard.start(lock_fd))
    std::fprintf(stderr, "vemo-play: cannot start the run's guard (%s): a host killed outright may leave files behind\n",
                 std::strerror(errno));
  if (from_copy) {
    std::string why;
    std::string copy = copy_of_show(show_dir, &guard, &why);
    if (copy.empty()) {
      std::fprintf(stderr, "vemo-play: %s cannot be written, and no copy of it can be made in %s: %s\n",
                   show_dir.c_str(), temporary_dir().c_str(), why.c_str());
      return 1;
    }
    show_dir = copy;
  }
  Sinks& sinks = *sinks_kept;
  const bool first_round = sinks.list.empty() && sinks.outputs.empty() && !sinks.opened;
  if ((first_round && !open_sinks(options, show_dir, &sinks, &guard)) ||
      !start_run(options, sinks, show_dir, program, start, &guard)) {
    if (!first_round) finish_sinks(&sinks);  // the window a loop kept open
    remove_show_copies();
    return 1;
  }
  sinks.opened = true;

  DeviceState* d = g_run.d;
  StartFilter filter(start.armed);
  Drained drained = drain_until_end(d, g_run.pid, &sinks, &filter);
  int result = end_program(d, g_run.pid, drained, &sinks);
  *again = options.loop && result == 0 && !g_user_stopped;
  bool sinks_done = *again || finish_sinks(&sinks);
  remove_run_files(g_run);
  remove_show_copies();
  g_run.active = false;
  if (sinks.outputs.empty() && sinks.headless && !g_next_round) report_length(d->tick);
  if (start.armed && d->shown_from.load() == 0 && drained.program_ended) {
    std::fprintf(stderr, "vemo-play: the show ended at retrace %llu, before %s\n",
                 static_cast<unsigned long long>(d->tick), part.c_str());
    if (result == 0) result = 1;
  }
  remove_device();
  guard.dismiss();
  if (result == 0 && !sinks_done) result = 1;
  // A signal after the show's end (while the recording is finished) ends
  // the run as one during it does.
  if (g_signal) result = 128 + g_signal;
  return result;
}

}  // namespace

int run_host(const HostOptions& options) {
  std::string named;
  std::string show_dir = find_show_dir(options, &named);
  if (show_dir.empty()) return 1;
  // vemo.exe plays in place under the show directory's lock, or from a
  // private copy; a program of one's own plays where it is named to. A
  // run that is refused says nothing else.
  const bool from_copy = plays_from_copy(options, show_dir);
  ShowLock lock;
  if (options.program.empty() && !from_copy && !lock_show_dir(show_dir, &lock)) return 1;
  Program program;
  if (!look_at_show(options, show_dir, named) || !choose_program(options, show_dir, &program)) return 1;
  // With --loop each round is a whole run of its own; the rounds end with
  // the first that the user stops or that fails.
  Sinks sinks;
  if (options.loop) install_signal_handlers(true);  // before the first round can be asked to end
  for (;;) {
    // A SIGUSR1 from here on ends the round that follows.
    g_next_round = 0;
    // --from @FILE reads the part anew for each round: a round cut short
    // by SIGUSR1 is followed by one from the part FILE names then.
    std::string part = options.from;
    const bool part_file = !part.empty() && part[0] == '@';
    if (part_file) {
      std::ifstream in(part.substr(1));
      part.clear();
      std::getline(in, part);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.pop_back();
    }
    StartPoint start{};
    if (!part.empty()) {
      ShowPart parsed;
      std::string error;
      if (!parse_show_part(part, &parsed, &error) || !find_start_point(show_dir, parsed, &start, &error)) {
        std::fprintf(stderr, "vemo-play: %s\n", error.c_str());
        if (!part_file) return 1;
        start = StartPoint{};  // the round goes from the start
      }
    }
    g_user_stopped = false;
    bool again = false;
    int result = run_once(options, show_dir, from_copy, lock.fd, program, start, part, &sinks, &again);
    // A signal, also one between two rounds, ends the loop as one during a
    // round does.
    if (g_signal) {
      if (again) finish_sinks(&sinks);
      return 128 + g_signal;
    }
    if (!again) return result;
  }
}

}  // namespace vemo::platform
