// A virtual X server for the tests of the window, and a camera that
// photographs its screen from outside (ffmpeg's X11 grabber).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vemo::testkit {

class Xvfb {
 public:
  static constexpr int kWidth = 1024, kHeight = 768;
  Xvfb();  // starts Xvfb on a free display number; check ready()
  ~Xvfb();
  void stop();  // ends the X server now, as when a desktop session goes away
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }
  // The whole screen as RGB bytes (kWidth x kHeight x 3), without the
  // pointer; empty when the grab failed.
  std::vector<uint8_t> grab() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  bool ready_ = false;
};

// The bounding box of the pixels of a grab that are not black.
struct LitArea {
  int x0 = Xvfb::kWidth, y0 = Xvfb::kHeight, x1 = -1, y1 = -1;
  bool empty() const { return x1 < 0; }
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
};
LitArea lit_area(const std::vector<uint8_t>& rgb);

}  // namespace vemo::testkit
