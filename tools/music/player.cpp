#include "music/player.h"

#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <libopenmpt/libopenmpt.hpp>
#include <thread>
#include <type_traits>
#include <vector>

#include "music/module.h"
#include "music/wav.h"
#include "platform/device.h"
#include "platform/file.h"

namespace vemo::music {
namespace {

using platform::DeviceState;

constexpr const char* kProcessName = "vemomuz";  // as /proc/<pid>/comm shows it
constexpr int kFadeFrames = kSampleRate / 2;     // the fade-out takes half a second
constexpr int kWatchPeriodMs = 20;
constexpr int kStopWaitMs = 1500;
constexpr const char* kSdlLibrary = "libSDL2-2.0.so.0";

void say(const std::string& message) { std::fprintf(stderr, "vemomuz: %s\n", message.c_str()); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// True while `pid` exists and has not ended; a zombie has ended.
bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Whether `pid` is one of our players (and not a process that reused its
// pid): a daemon names itself, and one too new to have done so yet still
// runs our own program.
bool is_player(pid_t pid) {
  if (!process_alive(pid)) return false;
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream comm(proc + "/comm");
  std::string name;
  std::getline(comm, name);
  if (name == kProcessName) return true;
  char theirs[PATH_MAX], ours[PATH_MAX];
  ssize_t n = readlink((proc + "/exe").c_str(), theirs, sizeof theirs - 1);
  ssize_t m = readlink("/proc/self/exe", ours, sizeof ours - 1);
  return n > 0 && n == m && std::memcmp(theirs, ours, static_cast<size_t>(n)) == 0;
}

// Without a device, the one resident player of this user is found here.
std::string pid_file_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/vemomuz.pid";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/vemomuz-" + std::to_string(getuid()) + ".pid";
}

// Written without following a symbolic link, readable by the user alone:
// the file may lie in the shared /tmp.
void write_pid_file(pid_t pid) {
  int fd = open(pid_file_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = std::to_string(pid) + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}

pid_t read_pid_file() {
  std::ifstream in(pid_file_path());
  long pid = 0;
  if (!(in >> pid) || pid <= 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

// --- the daemon ------------------------------------------------------------

std::atomic<int> g_signal{0};
void on_signal(int signal) { g_signal.store(signal); }

// What the daemon watches to know that its run has ended.
struct Watch {
  DeviceState* device = nullptr;  // null when started without a device
  std::string device_name;
  pid_t starter = 0;  // the process that started the first call
  // A run that starts to be seen at a part (vemo-play --from): the retrace
  // the music started at, and the music waits for the part to come; -1
  // for a run seen from its start.
  int64_t music_tick = -1;
};

bool run_ended(const Watch& w) {
  if (g_signal.load() != 0) return true;
  if (w.device) {
    if (w.device->stop_requested.load(std::memory_order_acquire)) return true;
    if (!process_alive(w.device->creator_pid)) return true;
    int fd = shm_open(w.device_name.c_str(), O_RDONLY, 0);
    if (fd < 0) return true;  // the device was removed: the run is over
    close(fd);
    return false;
  }
  return w.starter > 1 && !process_alive(w.starter);
}

struct Playback {
  openmpt::module* module = nullptr;
  std::atomic<bool> fading{false};
  std::atomic<bool> silent{false};
  int fade_left = kFadeFrames;  // touched by the audio thread only
};

void SDLCALL fill_audio(void* user, Uint8* stream, int len) {
  auto* p = static_cast<Playback*>(user);
  auto* out = reinterpret_cast<int16_t*>(stream);
  size_t frames = static_cast<size_t>(len) / (kChannels * sizeof(int16_t));
  if (p->silent.load()) {
    std::memset(stream, 0, static_cast<size_t>(len));
    return;
  }
  render(*p->module, out, frames);
  if (p->fading.load()) {
    for (size_t i = 0; i < frames; ++i) {
      int gain = p->fade_left > 0 ? p->fade_left-- : 0;
      out[2 * i] = static_cast<int16_t>(out[2 * i] * gain / kFadeFrames);
      out[2 * i + 1] = static_cast<int16_t>(out[2 * i + 1] * gain / kFadeFrames);
    }
    if (p->fade_left == 0) p->silent.store(true);
  }
}

// SDL's audio, loaded only by a daemon that plays live: the player's calls
// (and in the virtual clock, all of them) start without SDL and the many
// libraries it brings, which would cost more than the calls' own work.
struct SdlAudio {
  decltype(&SDL_SetHint) set_hint = nullptr;
  decltype(&SDL_Init) init = nullptr;
  decltype(&SDL_OpenAudioDevice) open_device = nullptr;
  decltype(&SDL_PauseAudioDevice) pause_device = nullptr;
  decltype(&SDL_CloseAudioDevice) close_device = nullptr;
  decltype(&SDL_Quit) quit = nullptr;

  // False when SDL is not there: then the music plays silently.
  bool load() {
    void* lib = dlopen(kSdlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto get = [&](auto* fn, const char* name) {
      *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(dlsym(lib, name));
      return *fn != nullptr;
    };
    return get(&set_hint, "SDL_SetHint") && get(&init, "SDL_Init") && get(&open_device, "SDL_OpenAudioDevice") &&
           get(&pause_device, "SDL_PauseAudioDevice") && get(&close_device, "SDL_CloseAudioDevice") &&
           get(&quit, "SDL_Quit");
  }
};

// Plays until the run ends, then fades out. With no audio device the music
// plays silently: the daemon just waits to be stopped.
void play_until_stopped(openmpt::module& module, const Watch& watch) {
  if (watch.music_tick >= 0) {
    // Unseen, the show runs ahead in the virtual clock; the music starts
    // with the part, where it would be in a whole run.
    while (!run_ended(watch) && watch.device->shown_from.load(std::memory_order_acquire) == 0)
      sleep_ms(kWatchPeriodMs);
    uint64_t from = watch.device->shown_from.load(std::memory_order_acquire);
    if (from > static_cast<uint64_t>(watch.music_tick) + 1)
      module.set_position_seconds(static_cast<double>(from - 1 - static_cast<uint64_t>(watch.music_tick)) /
                                  platform::kRetraceHz);
  }
  Playback playback;
  playback.module = &module;
  SdlAudio sdl;
  bool have_sdl = sdl.load();
  SDL_AudioDeviceID audio = 0;
  if (have_sdl) {
    sdl.set_hint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (sdl.init(SDL_INIT_AUDIO) == 0) {
      SDL_AudioSpec want{};
      want.freq = kSampleRate;
      want.format = AUDIO_S16SYS;
      want.channels = kChannels;
      want.samples = 1024;
      want.callback = fill_audio;
      want.userdata = &playback;
      audio = sdl.open_device(nullptr, 0, &want, nullptr, 0);
      if (audio) sdl.pause_device(audio, 0);
    }
  }
  while (!run_ended(watch)) sleep_ms(kWatchPeriodMs);
  if (audio) {
    playback.fading.store(true);
    for (int waited = 0; !playback.silent.load() && waited < 1000; waited += 10) sleep_ms(10);
    sdl.close_device(audio);
  }
  if (have_sdl) sdl.quit();
}

bool register_player(DeviceState* d, pid_t pid) {
  for (auto& slot : d->players) {
    int32_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) return true;
  }
  return false;
}

void unregister_player(DeviceState* d, pid_t pid) {
  for (auto& slot : d->players) {
    int32_t expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

// Detaches from the terminal and from every file of the caller: the daemon
// must not hold a pipe open that someone waits on (a test runner, a shell).
void detach() {
  prctl(PR_SET_NAME, kProcessName);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGHUP, on_signal);
  signal(SIGPIPE, SIG_IGN);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  close_range(3, ~0U, 0);
  if (chdir("/") != 0) {
  }
}

[[noreturn]] void run_daemon(openmpt::module& module, const Watch& watch) {
  detach();
  play_until_stopped(module, watch);
  pid_t self = getpid();
  if (watch.device) {
    unregister_player(watch.device, self);
  } else if (read_pid_file() == self) {
    unlink(pid_file_path().c_str());
  }
  _exit(0);
}

int spawn_daemon(openmpt::module& module, DeviceState* d, int64_t music_tick) {
  Watch watch;
  watch.device = d;
  watch.music_tick = music_tick;
  watch.device_name = platform::device_name();
  watch.starter = getppid();

  std::fflush(nullptr);
  pid_t first = fork();
  if (first < 0) {
    say(std::string("cannot start the player: ") + std::strerror(errno));
    return 0;
  }
  if (first == 0) {
    // Twice forked, so that the daemon is nobody's child and no caller has
    // to reap it. The middle process registers the daemon before it ends, so
    // that the player is known by the time the first call returns, however
    // late the daemon itself gets to run.
    setsid();
    pid_t daemon = fork();
    if (daemon == 0) run_daemon(module, watch);
    if (daemon < 0) _exit(1);
    if (d) {
      register_player(d, daemon);
    } else {
      write_pid_file(daemon);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) say("cannot start the player");
  return 0;
}

// Stops every player of this run (or, without a device, this user's player)
// and returns once none is left.
void stop_resident(DeviceState* d) {
  std::vector<pid_t> players;
  if (d) {
    for (auto& slot : d->players) {
      int32_t pid = slot.load();
      if (pid <= 0) continue;
      if (is_player(pid)) {
        players.push_back(pid);
      } else {
        slot.compare_exchange_strong(pid, 0);  // a player that died without a word
      }
    }
  } else if (pid_t pid = read_pid_file(); pid > 0) {
    if (is_player(pid)) players.push_back(pid);
    else unlink(pid_file_path().c_str());
  }
  if (players.empty()) return;

  for (pid_t pid : players) kill(pid, SIGTERM);
  auto any_alive = [&] {
    for (pid_t pid : players)
      if (process_alive(pid)) return true;
    return false;
  };
  for (int waited = 0; any_alive() && waited < kStopWaitMs; waited += 10) sleep_ms(10);
  if (any_alive()) {
    for (pid_t pid : players)
      if (is_player(pid)) kill(pid, SIGKILL);
    for (int waited = 0; any_alive() && waited < 500; waited += 10) sleep_ms(10);
  }
  if (d) {
    for (pid_t pid : players) unregister_player(d, pid);
  } else if (read_pid_file() == players.front()) {
    unlink(pid_file_path().c_str());
  }
}

// --- the virtual clock -----------------------------------------------------

int note_virtual_start(DeviceState* d, const std::string& file) {
  // The music is named as DOS finds it (VEMODATA.911 for vemodata.911).
  char resolved[PATH_MAX];
  if (!realpath(platform::find_dos_name(file).path.c_str(), resolved)) {
    say("cannot open " + file + ": " + std::strerror(errno));
    return 0;
  }
  // The second call renders what the first names here. A path too long for
  // the device is kept as given instead: both calls come from one batch
  // file, in one directory.
  const char* kept = resolved;
  if (std::strlen(resolved) >= platform::kMusicPathBytes) kept = file.c_str();
  if (std::strlen(kept) >= platform::kMusicPathBytes || kept[0] == '\0') {
    say(file + ": the path is too long to keep for the recording (" + std::to_string(std::strlen(resolved)) +
        " bytes; at most " + std::to_string(platform::kMusicPathBytes - 1) + "): it has no music");
    return 0;
  }
  std::strcpy(d->music_file, kept);
  d->music_start_tick = d->tick;
  d->music_started = 1;
  return 0;
}

int render_virtual(DeviceState* d) {
  if (!d->music_started) return 0;
  d->music_started = 0;
  const char* out = std::getenv(platform::kAudioOutEnv);
  if (!out || !*out) return 0;

  d->music_file[platform::kMusicPathBytes - 1] = '\0';  // whatever another process left there
  std::string error;
  ModulePtr module = load_module(d->music_file, error);
  if (!module) {
    say(error);
    return 0;
  }
  uint64_t start_tick = d->music_start_tick;
  uint64_t end_tick = std::max(d->tick, start_tick);
  int64_t lead_in = sample_at_tick(start_tick);
  int64_t total = sample_at_tick(end_tick) - lead_in;

  WavWriter wav;
  if (!wav.open(out) || !wav.write_silence(lead_in)) {
    say(wav.error());
    return 0;
  }
  // The music fades out over its last half second, as it does live when the
  // show is over, instead of breaking off with a click.
  int64_t fade = std::min<int64_t>(kFadeFrames, total);
  std::vector<int16_t> chunk(4096 * kChannels);
  for (int64_t done = 0; done < total;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(4096, total - done));
    render(*module, chunk.data(), n);
    for (size_t i = 0; i < n; ++i) {
      int64_t left = total - (done + static_cast<int64_t>(i));
      if (left < fade) {
        for (int c = 0; c < kChannels; ++c)
          chunk[2 * i + c] = static_cast<int16_t>(chunk[2 * i + c] * left / fade);
      }
    }
    if (!wav.write(chunk.data(), n)) {
      say(wav.error());
      return 0;
    }
    done += static_cast<int64_t>(n);
  }
  if (!wav.finish()) say(wav.error());
  return 0;
}

}  // namespace

int start_music(const std::string& file) {
  std::string error;
  DeviceState* d = platform::attach_device();
  // A run seen from a part on, in the real clock, plays live from there.
  const bool from_part = d && d->clock == platform::Clock::Virtual && d->start.armed &&
                         d->start.clock_from == platform::Clock::Real;
  if (d && d->clock == platform::Clock::Virtual && !from_part) {
    // Nothing plays now, and the show waits for this call: the module is
    // loaded when its music is rendered; here only its head is looked at.
    if (!probe_module(file, error)) {
      say(error);
      return 0;
    }
    return note_virtual_start(d, file);
  }
  ModulePtr module = load_module(file, error);
  if (!module) {
    say(error);
    return 0;
  }
  stop_resident(d);  // one resident player at a time: new music replaces the old
  return spawn_daemon(*module, d, from_part ? static_cast<int64_t>(d->tick) : -1);
}

int stop_music() {
  DeviceState* d = platform::attach_device();
  stop_resident(d);
  if (d && d->clock == platform::Clock::Virtual) return render_virtual(d);
  return 0;
}

}  // namespace vemo::music
