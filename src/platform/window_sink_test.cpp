// The window as a person sees it: opened on a virtual X server (Xvfb), fed
// a test card, and photographed from outside with ffmpeg's X11 grabber.
#include "platform/window_sink.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "testkit/xvfb.h"

namespace vemo::platform {
namespace {

using testkit::lit_area;
using testkit::Xvfb;
constexpr int kRootW = Xvfb::kWidth;

// A test card frame: eight bars of pure colours, white frame.
Frame test_card() {
  static const uint8_t bars[8][3] = {{0, 0, 0},  {0, 0, 63},  {0, 63, 0},  {0, 63, 63},
                                     {63, 0, 0}, {63, 0, 63}, {63, 63, 0}, {63, 63, 63}};
  Frame f{};
  f.tick = 1;
  f.mode = 0x13;
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 3; ++c) f.palette[(16 + i) * 3 + c] = bars[i][c];
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x)
      f.pixels[y * 320 + x] = (x == 0 || y == 0 || x == 319 || y == 199) ? 23 : static_cast<uint8_t>(16 + x / 40);
  return f;
}

class WindowSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ready()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }

  // Shows the frame until the screen shows something lit (or, for a frame
  // that should show nothing, nothing lit) and two photographs in a row
  // agree: the window has settled. At most a minute (a loaded machine may
  // take long to map a window).
  std::vector<uint8_t> show_and_grab(FrameSink& sink, const Frame& f, bool lit = true) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<uint8_t> before, shot;
    do {
      sink.frame(f);
      sink.idle();
      before = std::move(shot);
      shot = xvfb_.grab();
    } while ((lit_area(shot).empty() == lit || shot != before) && std::chrono::steady_clock::now() < until);
    return shot;
  }

  Xvfb xvfb_;
};

TEST_F(WindowSinkTest, ShowsTheTestCardInFourToThreeWithPureColours) {
  std::string error;
  WindowOptions options;
  options.scale = 2;  // 640 x 480
  auto sink = open_window_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  auto shot = show_and_grab(*sink, test_card());
  ASSERT_EQ(shot.size(), static_cast<size_t>(Xvfb::kWidth * Xvfb::kHeight * 3));
  testkit::LitArea b = lit_area(shot);
  EXPECT_NEAR(b.width(), 640, 2);
  EXPECT_NEAR(b.height(), 480, 2) << "each VGA pixel is 1.2 times taller than wide";
  // The bars in the middle row, sampled at the centre of each.
  static const uint8_t expect[8][3] = {{0, 0, 0},   {0, 0, 255},  {0, 255, 0},  {0, 255, 255},
                                       {255, 0, 0}, {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};
  int y = b.y0 + b.height() / 2;
  for (int i = 0; i < 8; ++i) {
    int x = b.x0 + (i * 40 + 20) * b.width() / 320;
    const uint8_t* p = &shot[(y * kRootW + x) * 3];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], expect[i][c], 3) << "bar " << i << " component " << c;
  }
  // The white frame is one VGA pixel: two screen pixels wide at this size.
  const uint8_t* corner = &shot[((b.y0 + 1) * kRootW + b.x0 + 1) * 3];
  EXPECT_GT(corner[0], 240);
}

TEST_F(WindowSinkTest, SquarePixelsAndTextMode) {
  std::string error;
  WindowOptions options;
  options.scale = 2;
  options.square_pixels = true;  // 640 x 400
  auto sink = open_window_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  testkit::LitArea b = lit_area(show_and_grab(*sink, test_card()));
  EXPECT_NEAR(b.width(), 640, 2);
  EXPECT_NEAR(b.height(), 400, 2);

  Frame text = test_card();
  text.mode = 0x03;  // the monitor shows nothing of Screen in text mode
  testkit::LitArea dark = lit_area(show_and_grab(*sink, text, false));
  EXPECT_LT(dark.x1, 0) << "text mode shows a black screen; lit: " << dark.x0 << "," << dark.y0 << "-" << dark.x1 << "," << dark.y1;
}

}  // namespace
}  // namespace vemo::platform
