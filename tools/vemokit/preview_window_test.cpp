// vemokit preview in a window, on a virtual X server: an animation plays at
// its own speed and a page stands typed over its title, until Esc.
#include <gtest/gtest.h>

#include <cstdlib>

#include "animation.h"
#include "image.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"

namespace vemo::kit {
namespace {

using testkit::Xvfb;

// Photographs the screen until `seen` holds for it, at most a minute (a
// loaded machine may take long to open the window).
template <typename Seen>
bool grab_until(const Xvfb& xvfb, Seen seen) {
  return testkit::wait_until(
      [&] {
        const auto shot = xvfb.grab();
        return !shot.empty() && seen(shot);
      },
      60);
}

// The colour at the middle of the screen.
std::array<uint8_t, 3> middle(const std::vector<uint8_t>& shot) {
  const uint8_t* p = &shot[((Xvfb::kHeight / 2) * Xvfb::kWidth + Xvfb::kWidth / 2) * 3];
  return {p[0], p[1], p[2]};
}

IndexedImage solid(uint8_t r, uint8_t g, uint8_t b) {
  IndexedImage f;
  f.width = kWidth;
  f.height = kHeight;
  f.pixels.assign(kPixels, 1);
  f.palette[3] = r, f.palette[4] = g, f.palette[5] = b;
  return f;
}

class PreviewWindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ready()) GTEST_SKIP() << "Xvfb could not be started";
  }
  testkit::Started start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testkit::built("tools/vemokit/vemokit"), "preview"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::start_program(argv, "", {"DISPLAY=" + xvfb_.display(), "WAYLAND_DISPLAY"});
  }
  // Esc to the window. The preview ends on the key going down, so that
  // xdotool may find the window gone when it lets the key up again: what
  // tells is how the preview ends.
  void press_escape() {
    const std::string cmd = "DISPLAY=" + xvfb_.display() +
                            " xdotool search --sync --name '^vemo$' windowfocus --sync key Escape >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  Xvfb xvfb_;
};

TEST_F(PreviewWindowRun, AnAnimationPlaysItsFramesOneAfterAnotherUntilEsc) {
  testkit::TempDir dir;
  // Red and blue, half a second each.
  FliOptions o;
  o.speed = 35;
  o.budget = 0;
  write_bytes("anim.fli", encode_fli({solid(255, 0, 0), solid(0, 0, 255)}, o));
  auto run = start({"anim.fli"});
  const auto red = [](const std::vector<uint8_t>& s) { auto c = middle(s); return c[0] > 200 && c[2] < 50; };
  const auto blue = [](const std::vector<uint8_t>& s) { auto c = middle(s); return c[2] > 200 && c[0] < 50; };
  EXPECT_TRUE(grab_until(xvfb_, red)) << "the first frame";
  EXPECT_TRUE(grab_until(xvfb_, blue)) << "the second";
  EXPECT_TRUE(grab_until(xvfb_, red)) << "and the first again";
  press_escape();
  testkit::Finished f = testkit::finish_program(run, 20);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
}

TEST_F(PreviewWindowRun, AClipIsMadeInMemoryAndPlayed) {
  testkit::TempDir dir;
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i color=c=0x00ff00:s=160x100:r=5 -frames:v 3 clip.gif"), 0);
  auto run = start({"--fit", "clip.gif"});
  const auto green = [](const std::vector<uint8_t>& s) { auto c = middle(s); return c[1] > 200 && c[0] < 50; };
  EXPECT_TRUE(grab_until(xvfb_, green)) << "the clip's frames";
  press_escape();
  testkit::Finished f = testkit::finish_program(run, 20);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "") << "no progress line where stderr is no terminal";
}

TEST_F(PreviewWindowRun, OnePageOfATextStandsTypedOverItsTitle) {
  testkit::TempDir dir;
  dir.write("pages.txt", "one\n****\nA page of words that wrap\n");
  auto run = start({"--page", "2", "pages.txt"});
  // White text over the black title: once it is all typed (some 70
  // retraces), a good part of the window is lit, and stays so.
  size_t lit_then = 0;
  const auto typed = [&](const std::vector<uint8_t>& s) {
    size_t lit = 0;
    for (size_t i = 0; i < s.size(); i += 3) lit += s[i] > 128;
    const bool done = lit > 0 && lit == lit_then;
    lit_then = lit;
    return done;
  };
  EXPECT_TRUE(grab_until(xvfb_, typed)) << "the page typed, then standing";
  EXPECT_GT(lit_then, 5000u);
  press_escape();
  testkit::Finished f = testkit::finish_program(run, 20);
  EXPECT_EQ(f.status, 0) << f.err;
}

}  // namespace
}  // namespace vemo::kit
