// vemo-play in a window, as a user runs it: on a virtual X server, in the
// real clock at the vintage speed. The picture is photographed from outside;
// Esc ends the run mid-show and nothing of the run is left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "testkit/xvfb.h"

namespace {

using vemo::testkit::lit_area;
using vemo::testkit::TempDir;
using vemo::testkit::Xvfb;

const std::string kBin = VEMO_BINARY_DIR;
const std::string kHost = kBin + "/src/platform/vemo-play";

// Starts vemo-play with its output in DIR/out.txt; returns its pid.
pid_t start_host(const std::vector<std::string>& args, const std::string& display, const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::string out = dir + "/out.txt";
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(out.c_str(), "a", stderr)) _exit(127);
    std::vector<char*> argv{const_cast<char*>(kHost.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status of a process that has ended (reaped here), or -1 while
// it runs.
int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits up to timeout for the process to end; its exit status, or -1 (and
// then it is killed).
int wait_exit(pid_t pid, std::chrono::seconds timeout) {
  int status = -1;
  if (vemo::testkit::wait_until([&] { return (status = exit_status(pid)) != -1; }, static_cast<int>(timeout.count())))
    return status;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Presses a key in the window; false when it could not be sent within a
// minute. xdotool fails when it finds the window in a moment it cannot take
// the focus (the window has its name before it is mapped, and a loaded
// machine may stretch that moment): only the sending is tried again. What
// the key must do is asked of the host afterwards, once.
bool press(const std::string& display, const std::string& key) {
  const std::string cmd = "DISPLAY=" + display + " timeout 20 xdotool search --sync --name '^vemo$' windowfocus --sync key " +
                          key + " >/dev/null 2>&1";
  return vemo::testkit::wait_until([&] { return std::system(cmd.c_str()) == 0; }, 60);
}

// Presses Esc and waits for the host to end; its exit status, or -1.
int press_escape_and_wait(pid_t host, const std::string& display) {
  EXPECT_TRUE(press(display, "Escape")) << "xdotool could not press Esc in the window";
  return wait_exit(host, std::chrono::seconds(60));
}

// The processes of a run on this test's own X server: what a run could
// leave behind. Any process of the machine may end while it is looked at;
// one whose files are gone is not there.
std::vector<std::string> leftovers(pid_t self, const std::string& display) {
  std::vector<std::string> found;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == self) continue;
      std::optional<std::string> env = vemo::testkit::read_proc(pid, "environ");
      if (!env || env->find("VEMO_DEVICE=") == std::string::npos ||
          env->find(std::string("DISPLAY=") + display + '\0') == std::string::npos)
        continue;
      std::string cmdline = vemo::testkit::read_proc(pid, "cmdline").value_or("(ended)");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      found.push_back("process " + std::to_string(pid) + " " + cmdline);
    }
    closedir(proc);
  }
  return found;
}

// Photographs the screen until the window shows something (a loaded
// machine may take long to start the run), at most a minute; the first
// photograph with something lit, or one with nothing.
std::vector<uint8_t> grab_when_lit(const Xvfb& xvfb) {
  std::vector<uint8_t> shot;
  vemo::testkit::wait_until(
      [&] {
        shot = xvfb.grab();
        return !lit_area(shot).empty();
      },
      60);
  return shot;
}

// The same, until the lit picture stands still: the same box in two
// photographs in a row, so that the window has settled at its size.
std::vector<uint8_t> grab_when_settled(const Xvfb& xvfb) {
  std::vector<uint8_t> shot;
  vemo::testkit::LitArea before;
  vemo::testkit::wait_until(
      [&] {
        shot = xvfb.grab();
        auto lit = lit_area(shot);
        bool same = !lit.empty() && lit.x0 == before.x0 && lit.y0 == before.y0 && lit.x1 == before.x1 &&
                    lit.y1 == before.y1;
        before = lit;
        return same;
      },
      60);
  return shot;
}

class WindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ready()) GTEST_SKIP() << "Xvfb could not be started";
  }
  Xvfb xvfb_;
};

TEST_F(WindowRun, ShowsTheTestCardAsAVgaMonitorDidAndEscEndsTheRun) {
  TempDir dir;
  pid_t host = start_host({"--scale", "2", "--frame-log", dir.path() + "/frames.log", "--",
                           kBin + "/tests/fixtures/vemo-testcard", "10000"},
                          xvfb_.display(), dir.path());
  auto shot = grab_when_settled(xvfb_);
  auto lit = lit_area(shot);
  ASSERT_FALSE(lit.empty()) << vemo::testkit::read_file(dir.path() + "/out.txt").size();
  EXPECT_NEAR(lit.width(), 640, 2);
  EXPECT_NEAR(lit.height(), 480, 2) << "320x200 fills a 4:3 picture";
  // The blue bar, then the yellow one, in the middle row.
  int y = lit.y0 + lit.height() / 2;
  const uint8_t* blue = &shot[(y * Xvfb::kWidth + lit.x0 + 60 * lit.width() / 320) * 3];
  const uint8_t* yellow = &shot[(y * Xvfb::kWidth + lit.x0 + 260 * lit.width() / 320) * 3];
  EXPECT_LT(blue[0], 8);
  EXPECT_GT(blue[2], 247);
  EXPECT_GT(yellow[0], 247);
  EXPECT_GT(yellow[1], 247);
  EXPECT_LT(yellow[2], 8);

  EXPECT_EQ(press_escape_and_wait(host, xvfb_.display()), 0) << "Esc ends the run like a finished show";
  // The card would stand 10000 retraces (well over two minutes); the run
  // ended at the Esc, not there.
  EXPECT_LT(vemo::testkit::lines_of(dir.path() + "/frames.log").size(), 10000u) << "Esc ends the run where it is";
  EXPECT_EQ(leftovers(getpid(), xvfb_.display()), std::vector<std::string>{});
}

// On an X server without a window manager (as here), Alt+Enter makes the
// window cover the screen with the picture centred in it, and a second
// Alt+Enter puts it back as it was.
TEST_F(WindowRun, AltEnterCoversTheScreenAndComesBackWithoutAWindowManager) {
  TempDir dir;
  pid_t host = start_host({"--scale", "2", "--", kBin + "/tests/fixtures/vemo-testcard", "20000"}, xvfb_.display(),
                          dir.path());
  auto lit = lit_area(grab_when_settled(xvfb_));
  ASSERT_NEAR(lit.width(), 640, 2);
  // Polls the screen until the lit picture is w x h, at most a minute.
  auto wait_for_picture = [&](int w, int h) {
    vemo::testkit::LitArea seen;
    vemo::testkit::wait_until(
        [&] {
          seen = lit_area(xvfb_.grab());
          return std::abs(seen.width() - w) <= 2 && std::abs(seen.height() - h) <= 2;
        },
        60);
    return seen;
  };
  auto alt_enter = [&] { ASSERT_TRUE(press(xvfb_.display(), "alt+Return")) << "xdotool could not press Alt+Enter"; };
  alt_enter();
  // The screen is 1024 x 768: a 4:3 picture fills it whole.
  auto full = wait_for_picture(Xvfb::kWidth, Xvfb::kHeight);
  EXPECT_NEAR(full.width(), Xvfb::kWidth, 2);
  EXPECT_NEAR(full.height(), Xvfb::kHeight, 2);
  EXPECT_NEAR(full.x0, 0, 2);
  EXPECT_NEAR(full.y0, 0, 2);
  alt_enter();
  auto back = wait_for_picture(640, 480);
  EXPECT_NEAR(back.width(), 640, 2);
  EXPECT_NEAR(back.height(), 480, 2);
  EXPECT_NEAR(back.x0, lit.x0, 2) << "where it was";
  EXPECT_NEAR(back.y0, lit.y0, 2);
  EXPECT_EQ(press_escape_and_wait(host, xvfb_.display()), 0);
}

TEST_F(WindowRun, ClosingMidShowLeavesNothingBehind) {
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show).c_str()), 0);
  std::vector<std::string> before;
  if (DIR* d = opendir(show.c_str())) {
    while (dirent* e = readdir(d)) before.push_back(e->d_name);
    closedir(d);
  }
  const std::vector<std::string> devices_before = vemo::testkit::shm_names("vemo-");
  pid_t host = start_host({"-C", show}, xvfb_.display(), dir.path());
  EXPECT_FALSE(lit_area(grab_when_lit(xvfb_)).empty()) << "the show is on the screen";
  EXPECT_EQ(press_escape_and_wait(host, xvfb_.display()), 0);
  std::vector<std::string> after;
  if (DIR* d = opendir(show.c_str())) {
    while (dirent* e = readdir(d)) after.push_back(e->d_name);
    closedir(d);
  }
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before) << "no batch file, no copied player";
  EXPECT_EQ(leftovers(getpid(), xvfb_.display()), std::vector<std::string>{});
  EXPECT_EQ(vemo::testkit::devices_of(host, devices_before), std::vector<std::string>{}) << "the device is removed";
}

// The X server going away takes the window with it (Xlib ends the host on
// its own); the run must still end whole and leave nothing.
TEST_F(WindowRun, LosingTheDisplayMidShowLeavesNothingBehind) {
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show).c_str()), 0);
  pid_t host = start_host({"-C", show}, xvfb_.display(), dir.path());
  ASSERT_FALSE(lit_area(grab_when_lit(xvfb_)).empty()) << "the show is on the screen";
  std::string display = xvfb_.display();
  xvfb_.stop();
  EXPECT_NE(wait_exit(host, std::chrono::seconds(60)), -1) << "the host ends";
  EXPECT_FALSE(std::filesystem::exists(show + "/vemoooh!.bat")) << "no batch file";
  EXPECT_EQ(leftovers(getpid(), display), std::vector<std::string>{}) << "no process of the run";
}

// A display that is named but cannot be opened shows no window: the run
// goes headless, in the virtual clock, and says so as it does without one.
TEST(WindowlessRun, ADisplayThatCannotBeOpenedRunsHeadless) {
  struct Case {
    std::vector<std::string> env;
    std::string said;
  };
  const std::string nowhere = vemo::testkit::unused_x_display();
  ASSERT_FALSE(nowhere.empty());
  const Case cases[] = {
      {{"DISPLAY", "WAYLAND_DISPLAY"}, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running headless"},
      {{"DISPLAY=" + nowhere, "WAYLAND_DISPLAY"}, "no display (DISPLAY=" + nowhere},
      {{"DISPLAY=/nonexistent/socket", "WAYLAND_DISPLAY"}, "no display (DISPLAY=/nonexistent/socket"},
      {{"DISPLAY", "WAYLAND_DISPLAY=wayland-99", "XDG_RUNTIME_DIR=/nonexistent"}, "no display (WAYLAND_DISPLAY=wayland-99"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("SDL_AUDIODRIVER=dummy");
    auto r = vemo::testkit::run_program({kHost, "--", kBin + "/tests/fixtures/vemo-testcard", "30"}, dir.path(), env, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("running headless"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the run took"), std::string::npos) << "it ran to its end in the virtual clock: " << r.err;
  }
}

}  // namespace
