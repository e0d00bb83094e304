// The host's run, step by step:
//   1. choose the sinks (frame log, snapshots, window) and the clock;
//   2. create the device and attach as the ring's consumer;
//   3. start the program in a process group of its own, in the show
//      directory, with the directory of our own programs (vemo.exe,
//      vemo-cmd) on its PATH;
//   4. drain the ring into the sinks until the program ends -- or, when the
//      user asks (a signal, the window closed), stop every process of the
//      group;
//   5. stop the background players that registered with the device and any
//      process left in the group, remove the launcher's temporary files if
//      the run left them, remove the device.
#include "platform/host/run.h"
#include "platform/host/show_check.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/recorder_sink.h"
#include "platform/retrace.h"
#include "platform/window_sink.h"

namespace vemo::platform {
namespace {

namespace fs = std::filesystem;

// The launcher's temporary files: the run removes them if it leaves them.
constexpr const char* kTemporaryFiles[] = {"vemoooh!.bat", "vemomuz.exe"};

constexpr int64_t kIdlePollNs = 10000000;     // how often the host looks up while no frame comes
constexpr int64_t kTermGraceNs = 2000000000;  // time to end after SIGTERM, before SIGKILL

volatile std::sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal wakes the waits
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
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

// Reaps every ended child (we are the subreaper of the run's orphans).
void reap_children() {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

bool group_exists(pid_t pgid) { return kill(-pgid, 0) == 0 || errno == EPERM; }

// True when the process was started with our device in its environment:
// every process of the run inherits it.
bool has_device_env(pid_t pid, const std::string& device) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(in)), {});
  std::string want = std::string(kDeviceEnv) + "=" + device;
  size_t at = 0;
  while (at < env.size()) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, end - at, want) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A registered player belongs to this run when it was started with our
// device: a pid from the table might have been reused by then.
bool belongs_to_run(pid_t pid, pid_t pgid, const std::string& device) {
  if (pid <= 0) return false;
  if (getpgid(pid) == pgid) return true;
  return has_device_env(pid, device);
}

// Every other process that still carries the run's device: one that left
// the run's process group without registering (a player gone resident in
// a session of its own, say).
std::vector<pid_t> stray_processes(const std::string& device) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != getpid() && has_device_env(pid, device)) pids.push_back(pid);
  }
  return pids;
}

// Sends SIGTERM to the processes (and to the group, if any is left), waits
// for them to end, then SIGKILL to those still there.
void stop_processes(const std::vector<pid_t>& pids, pid_t pgid) {
  auto alive = [&] {
    reap_children();
    if (pgid > 0 && group_exists(pgid)) return true;
    for (pid_t p : pids)
      if (process_exists(p)) return true;
    return false;
  };
  if (!alive()) return;
  for (pid_t p : pids) kill(p, SIGTERM);
  if (pgid > 0) kill(-pgid, SIGTERM);
  int64_t deadline = monotonic_ns() + kTermGraceNs;
  while (alive() && monotonic_ns() < deadline) usleep(10000);
  if (!alive()) return;
  for (pid_t p : pids) kill(p, SIGKILL);
  if (pgid > 0) kill(-pgid, SIGKILL);
  deadline = monotonic_ns() + kTermGraceNs;
  while (alive() && monotonic_ns() < deadline) usleep(10000);
}

struct Program {
  std::vector<std::string> argv;
  std::string path_prepend;  // put on the child's PATH first
};

bool choose_program(const HostOptions& options, const std::string& show_dir, Program* program, std::string* error) {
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
    *error = show_dir + " has no vemo.exe, and none was built with vemo-play";
    return false;
  }
  program->argv = {built};
  return true;
}

// Forks the program into a process group of its own. In the child only
// async-signal-safe calls and exec follow the fork.
pid_t start_program(const Program& program, const std::string& show_dir) {
  std::vector<char*> argv;
  for (const std::string& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string path = program.path_prepend;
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
  std::vector<bool> existed;  // which of kTemporaryFiles were there before the run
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

// Removes the launcher's temporary files that the run left behind.
void remove_run_files(const RunState& run) {
  std::error_code ec;
  for (size_t i = 0; i < std::size(kTemporaryFiles); ++i)
    if (!run.existed[i]) fs::remove(run.show_dir + "/" + kTemporaryFiles[i], ec);
}

void end_run_at_exit() {
  if (!g_run.active) return;
  g_run.active = false;
  g_run.d->stop_requested.store(1, std::memory_order_release);
  g_run.d->consumer_done.store(1, std::memory_order_release);
  stop_processes({g_run.pid}, g_run.pid);
  stop_run_processes(g_run);
  remove_run_files(g_run);
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

std::string built_vemo_exe() {
  std::string dir = own_dir();
  for (const std::string& candidate : {dir + "/vemo.exe", dir + "/../main/vemo.exe"})
    if (is_executable_file(candidate)) return fs::weakly_canonical(candidate).string();
  return "";
}

std::string bundled_show_dir() {
  // The build puts the default show in <build>/show; vemo-play is
  // <build>/src/platform/vemo-play.
  fs::path dir = fs::path(own_dir()) / "../../show";
  std::error_code ec;
  if (!fs::exists(dir / "vemodata.008", ec)) return "";
  return fs::weakly_canonical(dir, ec).string();
}

int run_host(const HostOptions& options) {
  std::error_code ec;
  std::string named = options.show_dir;
  if (named.empty() && !options.program.empty()) named = ".";
  if (named.empty()) {
    named = bundled_show_dir();
    if (named.empty()) {
      std::fprintf(stderr, "vemo-play: the bundled show is not built (it goes to build/show); "
                           "name a show directory with -C DIR\n");
      return 1;
    }
  }
  std::string show_dir = fs::absolute(named, ec).lexically_normal().string();
  if (show_dir.size() > 1 && show_dir.back() == '/') show_dir.pop_back();
  if (ec || !fs::is_directory(show_dir, ec)) {
    std::fprintf(stderr, "vemo-play: %s is not a directory\n", named.c_str());
    return 1;
  }
  // A show for vemo.exe is looked at before the chain starts: one line per
  // problem, naming its fix; the show then runs as its rules say. A
  // directory without any of its data files is no show at all, unless it
  // brings a vemo.exe of its own, which may read other files.
  const bool own_program = is_executable_file(show_dir + "/vemo.exe");
  if (options.program.empty() && (holds_show_data(show_dir) || !own_program)) {
    if (!holds_show_data(show_dir)) {
      std::fprintf(stderr,
                   "vemo-play: %s holds no show: none of its data files (vemodata.000 and the rest) is there; "
                   "make them with vemokit, or name a show with -C DIR\n",
                   named.c_str());
      return 1;
    }
    for (const ShowProblem& p : quick_check_show(show_dir))
      std::fprintf(stderr, "vemo-play: %s: %s\n", severity_name(p.severity), p.text.c_str());
  }
  Program program;
  std::string error;
  if (!choose_program(options, show_dir, &program, &error)) {
    std::fprintf(stderr, "vemo-play: %s\n", error.c_str());
    return 1;
  }

  // The sinks, and with them the clock.
  std::vector<std::unique_ptr<FrameSink>> sinks;
  std::vector<std::string> outputs;
  if (!options.frame_log.empty()) {
    bool live = options.clock_given && options.clock == Clock::Real;
    auto sink = open_frame_log_sink(options.frame_log, &error, live);
    if (!sink) {
      std::fprintf(stderr, "vemo-play: %s\n", error.c_str());
      return 1;
    }
    sinks.push_back(std::move(sink));
    outputs.push_back("the frame log " + options.frame_log);
  }
  if (!options.snapshot_dir.empty()) {
    auto sink = open_snapshot_sink(options.snapshot_dir, options.snapshot_ticks, &error);
    if (!sink) {
      std::fprintf(stderr, "vemo-play: %s\n", error.c_str());
      return 1;
    }
    sinks.push_back(std::move(sink));
    outputs.push_back("snapshots in " + options.snapshot_dir);
  }
  bool headless = options.headless;
  if (!headless && !display_available()) {
    headless = true;
    std::fprintf(stderr, "vemo-play: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running headless\n");
  } else if (!headless) {
    auto window = open_window_sink(options.window, &error);
    if (window) {
      sinks.push_back(std::move(window));
    } else {
      headless = true;
      std::fprintf(stderr, "vemo-play: cannot open a window (%s): running headless\n", error.c_str());
    }
  }
  // The recorder, and the music it takes from the player of a run in the
  // virtual clock.
  std::string audio_path;
  // The music's temporary directory goes however the run ends, also when
  // it cannot be started.
  struct AudioDirGuard {
    const std::string& path;
    ~AudioDirGuard() {
      if (path.empty()) return;
      std::error_code ignored;
      fs::remove_all(fs::path(path).parent_path(), ignored);
    }
  } audio_dir_guard{audio_path};
  if (!options.record.empty()) {
    char tmpl[] = "/tmp/vemo-audio-XXXXXX";
    if (char* dir = mkdtemp(tmpl)) audio_path = std::string(dir) + "/music.wav";
    RecorderOptions recorder;
    recorder.path = options.record;
    recorder.scale = options.record_scale;
    recorder.audio_path = audio_path;
    recorder.progress = isatty(STDERR_FILENO);
    auto sink = open_recorder_sink(recorder, &error);
    if (!sink) {
      std::fprintf(stderr, "vemo-play: %s\n", error.c_str());
      return 1;
    }
    sinks.push_back(std::move(sink));
    outputs.push_back("the recording " + options.record);
    if (!audio_path.empty()) setenv("VEMO_AUDIO_OUT", audio_path.c_str(), 1);
  }
  if (headless && !options.headless) {
    std::string where;
    for (const std::string& o : outputs) where += (where.empty() ? "" : " and ") + o;
    std::fprintf(stderr, "vemo-play: the frames go to %s\n", where.empty() ? "no sink (see --frame-log, --snapshot)" : where.c_str());
  }
  Clock clock = options.clock_given ? options.clock : (headless ? Clock::Virtual : Clock::Real);

  // Ask the run's orphans (a resident player) to come to us, so that they
  // can be waited for and none is left behind.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  install_signal_handlers();
  std::vector<bool> existed;
  for (const char* name : kTemporaryFiles) existed.push_back(fs::exists(show_dir + "/" + name, ec));

  DeviceState* d = create_device(clock, options.speed);
  if (!d) {
    std::fprintf(stderr, "vemo-play: cannot create the display device: %s\n", std::strerror(errno));
    return 1;
  }
  std::string device = device_name();
  d->consumer_attached.store(1, std::memory_order_release);

  pid_t pid = start_program(program, show_dir);
  if (pid < 0) {
    std::fprintf(stderr, "vemo-play: cannot start %s: %s\n", program.argv[0].c_str(), std::strerror(errno));
    remove_device();
    return 1;
  }
  g_run = RunState{true, d, pid, device, show_dir, existed};
  static const bool at_exit_registered = std::atexit(end_run_at_exit) == 0;
  (void)at_exit_registered;

  int status = 0;
  bool program_ended = false;
  bool user_stop = false;  // the window was closed
  // Hands every frame waiting in the ring to the sinks.
  // A repeated frame comes as its tick alone: the sinks get the picture of
  // the frame before it, kept here.
  auto last = std::make_unique<Frame>();
  auto drain = [&] {
    while (const Frame* f = next_frame(d)) {
      if (f->repeat) {
        last->tick = f->tick;
        last->repeat = 1;
      } else {
        std::memcpy(last.get(), f, sizeof(Frame));
      }
      release_frame(d);
      for (auto& sink : sinks)
        if (!sink->frame(*last)) user_stop = true;
      if (user_stop) break;
    }
  };
  for (;;) {
    drain();
    if (user_stop || g_signal) break;
    if (program_ended) {
      if (!next_frame(d)) break;
      continue;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      program_ended = true;
      continue;  // take the frames it published before it ended
    }
    for (auto& sink : sinks)
      if (!sink->idle()) user_stop = true;
    wait_for_frame(d, kIdlePollNs);
  }

  int result;
  if (program_ended) {
    result = exit_status_of(status);
  } else {
    // Cut short: every process of the run stops, none waits on the ring.
    d->stop_requested.store(1, std::memory_order_release);
    d->consumer_done.store(1, std::memory_order_release);
    stop_processes({pid}, pid);
    if (waitpid(pid, &status, 0) != pid) status = 0;
    for (auto& sink : sinks) sink->cut_short();
    result = g_signal ? 128 + g_signal : 0;
  }
  d->consumer_done.store(1, std::memory_order_release);

  // The background players the run registered, and anything left in its group.
  stop_run_processes(g_run);

  bool sink_failed = false;
  for (auto& sink : sinks) {
    sink->finish();
    sink_failed = sink_failed || sink->failed();
  }
  sinks.clear();
  remove_run_files(g_run);
  g_run.active = false;
  if (!audio_path.empty()) unsetenv("VEMO_AUDIO_OUT");
  if (outputs.empty() && headless) {
    double seconds = d->tick / kRetraceHz;
    std::fprintf(stderr, "vemo-play: the run took %llu retraces (%d:%04.1f at %.3f Hz)\n",
                 static_cast<unsigned long long>(d->tick), static_cast<int>(seconds) / 60,
                 seconds - 60 * (static_cast<int>(seconds) / 60), kRetraceHz);
  }
  remove_device();
  if (result == 0 && sink_failed) result = 1;
  return result;
}

}  // namespace vemo::platform
