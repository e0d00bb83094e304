#include "testkit/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "testkit/testkit.h"

namespace vemo::testkit {

// The X server chooses its own display number, the lowest that is free,
// and writes it to a pipe once it takes connections (-displayfd): a number
// chosen here from the sockets in /tmp could be taken by another test's
// server between the look and the start, and this test would then talk to
// that server. The written number is the event the tests wait for.
Xvfb::Xvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The server's end of the pipe, open across the exec.
    int out = dup(fds[1]);
    if (out < 0 || !std::freopen("/dev/null", "w", stderr)) _exit(127);
    std::string fd = std::to_string(out);
    std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  // A loaded machine may take long to start a server: a minute, then it is
  // not coming.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server ended without a display
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos ||
      number.find_first_not_of("0123456789\n") != std::string::npos) {
    stop();
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  ready_ = true;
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
