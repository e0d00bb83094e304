// vemo-test-program: a stand-in for the show in tests of the host. It
// attaches to the run's display device and carries out the commands on its
// command line, in order:
//   fill V           all 64000 visible Screen bytes := V, one byte at a time
//   poke OFFSET V    one Screen byte := V
//   dac I R G B      palette entry I := R, G, B
//   mode M           set_video_mode(M), M in hex (13 or 3)
//   retrace N        wait_retrace N times
//   sleep MS         sleep MS milliseconds without waiting for a retrace
//   print TEXT       TEXT and a newline on standard output
//   touch NAME       create the file NAME (as the launcher's batch file)
//   pidfile PATH     write this process's pid to PATH
//   player PATH      start a resident "player": a child in a session of its
//                    own that registers its pid with the device, writes it
//                    to PATH and sleeps
//   stray PATH       the same, but it does not register
//   batch FILE       run FILE through the command interpreter
//   hang             sleep until ended by a signal
//   exit S           end with status S
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/vga.h"
#include "platform/device.h"
#include "platform/process.h"

namespace {

// Written whole under another name and then renamed: whoever finds the
// file finds the whole pid in it.
void write_pid(const char* path, pid_t pid) {
  std::string part = std::string(path) + ".part";
  std::FILE* f = std::fopen(part.c_str(), "w");
  if (!f) {
    std::perror(part.c_str());
    std::exit(1);
  }
  std::fprintf(f, "%d\n", static_cast<int>(pid));
  if (std::fclose(f) != 0 || std::rename(part.c_str(), path) != 0) {
    std::perror(path);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    auto arg = [&](int k) -> const char* {
      if (i + k >= argc) {
        std::fprintf(stderr, "vemo-test-program: %s needs %d arguments\n", cmd.c_str(), k);
        std::exit(2);
      }
      return argv[i + k];
    };
    auto num = [&](int k) { return std::strtol(arg(k), nullptr, 0); };
    if (cmd == "fill") {
      uint8_t v = static_cast<uint8_t>(num(1));
      for (uint32_t o = 0; o < kVisibleBytes; ++o) Screen[static_cast<uint16_t>(o)] = v;
      i += 1;
    } else if (cmd == "poke") {
      Screen[static_cast<uint16_t>(num(1))] = static_cast<uint8_t>(num(2));
      i += 2;
    } else if (cmd == "dac") {
      dac_write_index(static_cast<uint8_t>(num(1)));
      for (int c = 2; c <= 4; ++c) dac_write_data(static_cast<uint8_t>(num(c)));
      i += 4;
    } else if (cmd == "mode") {
      set_video_mode(static_cast<uint16_t>(std::strtol(arg(1), nullptr, 16)));
      i += 1;
    } else if (cmd == "retrace") {
      for (long n = num(1); n > 0; --n) wait_retrace();
      i += 1;
    } else if (cmd == "sleep") {
      usleep(static_cast<useconds_t>(num(1) * 1000));
      i += 1;
    } else if (cmd == "print") {
      std::printf("%s\n", arg(1));
      std::fflush(stdout);
      i += 1;
    } else if (cmd == "touch") {
      std::FILE* f = std::fopen(arg(1), "w");
      if (f) std::fclose(f);
      i += 1;
    } else if (cmd == "pidfile") {
      write_pid(arg(1), getpid());
      i += 1;
    } else if (cmd == "player" || cmd == "stray") {
      const char* path = arg(1);
      bool registers = cmd == "player";
      vemo::platform::DeviceState* d = vemo::platform::device();
      pid_t pid = fork();
      if (pid == 0) {
        setsid();  // out of the run's process group: only the registry finds it
        for (auto& slot : d->players) {
          int32_t empty = 0;
          if (registers && slot.compare_exchange_strong(empty, getpid())) break;
        }
        write_pid(path, getpid());
        for (;;) pause();
      }
      // Like a resident player, the first run returns once it is in place.
      while (access(path, F_OK) != 0) usleep(1000);
      i += 1;
    } else if (cmd == "batch") {
      vemo::platform::run_batch_file(arg(1));
      i += 1;
    } else if (cmd == "hang") {
      for (;;) pause();
    } else if (cmd == "exit") {
      vemo::platform::end_process(static_cast<int>(num(1)));
    } else {
      std::fprintf(stderr, "vemo-test-program: unknown command %s\n", cmd.c_str());
      return 2;
    }
  }
  return 0;
}
