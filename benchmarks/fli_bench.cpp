// fli_bench: how fast the FLI player decodes, in frames per second.
//
// Each file is played again and again in the virtual clock at native speed
// (no charge for Screen accesses, so the time is the decoding alone) for at
// least the given time. A copy of the file with speed 1 is played, so that
// exactly one retrace follows each frame and the frames can be counted; a
// file whose chunks put the player out of step ends the process early, and
// then only the frames drawn until then are counted.
//
// Output: one tab-separated line per file: name, frames per play, plays,
// seconds, frames per second. scripts/fli_bench.sh puts it beside ffmpeg.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/fli.h"
#include "platform/device.h"
#include "platform/process.h"
#include "platform/retrace.h"

namespace {

struct Ended {};
[[noreturn]] void throw_ended(int) { throw Ended{}; }

uint64_t g_frames = 0;
void count_frame(const vemo::platform::DeviceState&, void*) { ++g_frames; }

void usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: fli_bench [--seconds S] FILE...\n"
               "Plays each FLI file repeatedly at native speed and prints\n"
               "name, frames per play, plays, seconds and frames per second.\n");
}

}  // namespace

int main(int argc, char** argv) {
  double min_seconds = 1.0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--seconds" && i + 1 < argc) {
      min_seconds = std::atof(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "fli_bench: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    usage(stderr);
    return 2;
  }

  char dir_template[] = "/tmp/vemo-fli-bench-XXXXXX";
  if (!mkdtemp(dir_template)) {
    std::perror("fli_bench: mkdtemp");
    return 1;
  }
  const std::string copy = std::string(dir_template) + "/anim.fli";

  vemo::platform::use_local_device();
  vemo::platform::set_exit_handler(throw_ended);
  vemo::platform::set_retrace_observer(count_frame, nullptr);
  int status = 0;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 128) {
      std::fprintf(stderr, "fli_bench: cannot read %s\n", file.c_str());
      status = 1;
      continue;
    }
    bytes[16] = 1;
    bytes[17] = 0;
    std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    std::string name = file.substr(file.find_last_of('/') + 1);
    uint64_t plays = 0;
    g_frames = 0;
    auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    do {
      try {
        play_animation(1, copy.c_str());
      } catch (const Ended&) {
      }
      ++plays;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (seconds < min_seconds);
    std::printf("%s\t%llu\t%llu\t%.3f\t%.0f\n", name.c_str(), static_cast<unsigned long long>(g_frames / plays),
                static_cast<unsigned long long>(plays), seconds, static_cast<double>(g_frames) / seconds);
    std::fflush(stdout);
  }
  std::remove(copy.c_str());
  rmdir(dir_template);
  return status;
}
