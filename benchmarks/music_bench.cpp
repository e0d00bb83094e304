// The music player: how soon its first call returns, how long its second
// takes (the fade-out included), the CPU its daemon uses while the music
// plays (SDL's dummy driver, so the machine's sound system is left out), and
// how fast the virtual clock renders the music for a recording.
//
//   music_bench [RUNS]     (10 by default; the theme module must be built)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/retrace.h"

using namespace vemo::platform;

namespace {

const std::string kPlayer = std::string(VEMO_BINARY_DIR) + "/tools/music/vemomuz";
const std::string kTheme = std::string(VEMO_BINARY_DIR) + "/tools/music/vemodata.911";

// Runs the player and returns the wall time until it returned, in ms.
double run_ms(const std::vector<std::string>& args) {
  int64_t t0 = monotonic_ns();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(kPlayer.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kPlayer.c_str(), argv.data());
    _exit(127);
  }
  waitpid(pid, nullptr, 0);
  return (monotonic_ns() - t0) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto paren = line.rfind(')');
  if (paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string f;
  for (size_t i = paren + 2; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += line[i];
    }
  }
  // utime and stime are fields 14 and 15 of the whole line.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  setenv("SDL_AUDIODRIVER", "dummy", 1);

  DeviceState* d = create_device(Clock::Real, kSpeedNative);
  if (!d) {
    std::fprintf(stderr, "music_bench: cannot create a device\n");
    return 1;
  }
  std::vector<double> first, second;
  double cpu = 0, wall = 0;
  for (int i = 0; i < runs; ++i) {
    first.push_back(run_ms({kTheme}));
    pid_t player = d->players[0].load();
    if (i == 0 && player > 0) {
      // The daemon's CPU over three seconds of music.
      double c0 = cpu_seconds_of(player);
      int64_t w0 = monotonic_ns();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      cpu = cpu_seconds_of(player) - c0;
      wall = (monotonic_ns() - w0) / 1e9;
    }
    second.push_back(run_ms({}));
  }
  remove_device();

  // The virtual clock: ten minutes of retraces rendered to a WAV file.
  d = create_device(Clock::Virtual, kSpeedNative);
  std::string wav = "/tmp/music_bench-" + std::to_string(getpid()) + ".wav";
  setenv(kAudioOutEnv, wav.c_str(), 1);
  run_ms({kTheme});
  d->tick = static_cast<uint64_t>(600 * kRetraceHz);
  double render_ms = run_ms({});
  std::ifstream size(wav, std::ios::binary | std::ios::ate);
  long bytes = static_cast<long>(size.tellg());
  std::remove(wav.c_str());
  remove_device();

  std::printf("| first call (returns) | second call (fade, stop) | daemon CPU while playing | 10 min rendered |\n");
  std::printf("|---|---|---|---|\n");
  std::printf("| %.1f ms median, %.1f ms max | %.0f ms median | %.1f %% of one core | %.2f s (%.0fx real time, %.1f MB) |\n",
              median(first), *std::max_element(first.begin(), first.end()), median(second),
              wall > 0 ? 100.0 * cpu / wall : 0.0, render_ms / 1000, 600000.0 / render_ms, bytes / 1e6);
  std::printf("(%d runs)\n", runs);
  return 0;
}
