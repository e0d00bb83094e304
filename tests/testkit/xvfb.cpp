/*
 * Runs a private X server for one test and measures what shows on its screen. The constructor
 * forks Xvfb and waits for its socket, so ready() must be checked before display() is used. grab()
 * has ffmpeg write the screen to a temporary file and returns its bytes, which lit_area reduces to
 * a bounding box. The process id is the shared state: stop() clears it, so the destructor may
 * follow an earlier stop().
 */
#include "testkit/xvfb.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "testkit/testkit.h"

namespace vemo::testkit {

Xvfb::Xvfb() {
  // Process 1234 starts at 90 + 34 = 124, which keeps tests running side by side apart; numbers
  // below the start are not tried.
  for (int n = 90 + static_cast<int>(getpid() % 50); n < 200; ++n) {
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    struct stat st;
    if (stat(sock.c_str(), &st) == 0 || stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0) continue;
    display_ = ":" + std::to_string(n);
    pid_ = fork();
    if (pid_ == 0) {
      if (!std::freopen("/dev/null", "w", stderr)) _exit(127);
      std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
      execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit keeps the child from running the test program's exit
      // handlers.
      _exit(127);
    }
    for (int i = 0; i < 100 && stat(sock.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready_ = stat(sock.c_str(), &st) == 0;
    return;
  }
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  // After a failed fork this is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::vector<uint8_t> Xvfb::grab() const {
  std::string out = "/tmp/vemo-grab-" + std::to_string(getpid()) + ".rgb";
  std::string cmd = "ffmpeg -nostdin -loglevel error -y -f x11grab -draw_mouse 0 -video_size " +
                    std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " + display_ +
                    " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  auto bytes = read_file(out);
  std::remove(out.c_str());
  return bytes;
}

LitArea lit_area(const std::vector<uint8_t>& rgb) {
  LitArea b;
  // A failed grab is empty and gives an empty box, so the indexing below stays in range.
  if (rgb.size() < static_cast<size_t>(Xvfb::kWidth) * Xvfb::kHeight * 3) return b;
  for (int y = 0; y < Xvfb::kHeight; ++y)
    for (int x = 0; x < Xvfb::kWidth; ++x) {
      const uint8_t* p = &rgb[(y * Xvfb::kWidth + x) * 3];
      if (p[0] > 8 || p[1] > 8 || p[2] > 8) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
    }
  return b;
}

}  // namespace vemo::testkit
