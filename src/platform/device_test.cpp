// The device shared by the processes of a run, and the frame ring between
// the show and the host.
#include "platform/device.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/retrace.h"
#include "testkit/testkit.h"

namespace vemo::platform {
namespace {

using testkit::DisplayTest;
using testkit::ProcessEnded;

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool shm_exists(const std::string& name) { return std::filesystem::exists("/dev/shm" + name); }

class DeviceTest : public DisplayTest {
 protected:
  void TearDown() override {
    remove_device();
    unsetenv(kDeviceEnv);
    DisplayTest::TearDown();
  }
};

TEST_F(DeviceTest, AChildAttachesWithoutResettingAndSharesTheState) {
  DeviceState* d = create_device(Clock::Virtual, kSpeedNative);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(std::getenv(kDeviceEnv), nullptr) << "the name passes to children in the environment";
  d->mode = 0x13;
  d->screen[100] = 7;
  d->screen[65535] = 9;
  d->palette[767] = 63;
  d->tick = 41;
  d->bios_mode = 0x03;
  pid_t pid = fork();
  if (pid == 0) {
    // A new program of the run: attach, check, and change the screen.
    DeviceState* a = attach_device();
    int ok = a && a != d && a->mode == 0x13 && a->screen[100] == 7 && a->screen[65535] == 9 &&
             a->palette[767] == 63 && a->tick == 41 && a->bios_mode == 0x03;
    if (ok) a->screen[200] = 5;
    _exit(ok ? 0 : 1);
  }
  ASSERT_EQ(wait_status(pid), 0) << "the child saw a reset or another device";
  EXPECT_EQ(d->screen[200], 5) << "what the child drew stays on the screen";
  EXPECT_TRUE(shm_exists(device_name())) << "a child's end does not remove the device";
}

TEST_F(DeviceTest, RemovedWhenItsCreatorEnds) {
  struct Case {
    const char* rule;
    void (*end)();
  };
  const Case cases[] = {
      {"returning from main (exit)", [] { std::exit(0); }},
      {"end_process with status 0", [] { end_process(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      set_exit_handler(nullptr);
      close(fds[0]);
      if (!create_device(Clock::Virtual, kSpeedNative)) _exit(2);
      std::string name = device_name();
      if (write(fds[1], name.c_str(), name.size() + 1) < 0) _exit(3);
      close(fds[1]);
      c.end();
    }
    close(fds[1]);
    char name[128] = {};
    ASSERT_GT(read(fds[0], name, sizeof name - 1), 1);
    close(fds[0]);
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_FALSE(shm_exists(name)) << name << " left behind";
  }
}

// The part of a device's name after the creator's pid, as the first device
// a new process creates gets it.
std::string first_name_suffix() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!create_device(Clock::Virtual, kSpeedNative)) _exit(2);
    std::string name = device_name();
    if (write(fds[1], name.c_str(), name.size() + 1) < 0) _exit(3);
    _exit(0);  // the device stays: a run whose host died leaves it so
  }
  close(fds[1]);
  char name[128] = {};
  ssize_t n = read(fds[0], name, sizeof name - 1);
  close(fds[0]);
  wait_status(pid);
  if (n <= 1) return "";
  shm_unlink(name);
  std::string prefix = "/vemo-" + std::to_string(pid) + "-";
  std::string s = name;
  return s.compare(0, prefix.size(), prefix) == 0 ? s.substr(prefix.size()) : "bad name " + s;
}

TEST_F(DeviceTest, NamesCannotBeGuessed) {
  // Each process's name carries its own random bits from the kernel, not
  // the same sequence in every process.
  std::string a = first_name_suffix();
  std::string b = first_name_suffix();
  for (const std::string& s : {a, b}) {
    EXPECT_EQ(s.size(), 16u) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  EXPECT_NE(a, b);
}

TEST_F(DeviceTest, AttachWithoutADeviceGivesNone) {
  setenv(kDeviceEnv, "/vemo-no-such-device", 1);
  EXPECT_EQ(attach_device(), nullptr);
  unsetenv(kDeviceEnv);
  EXPECT_EQ(attach_device(), nullptr);
}

TEST_F(DeviceTest, VirtualClockRingWaitsSoNoFrameIsLost) {
  DeviceState* d = device();
  d->consumer_attached = 1;
  constexpr int kFrames = 100;  // several times the ring
  std::thread show([] {
    for (int i = 0; i < kFrames; ++i) {
      device()->screen[0] = static_cast<uint8_t>(i);
      device()->frame_dirty = 1;  // as every write through the display model does
      pass_retrace();
    }
  });
  std::vector<std::pair<uint64_t, uint8_t>> seen;
  while (seen.size() < kFrames) {
    wait_for_frame(d, 10000000);
    if (const Frame* f = next_frame(d)) {
      seen.emplace_back(f->tick, f->pixels[0]);
      if (seen.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow sink
      release_frame(d);
    }
  }
  show.join();
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(seen[static_cast<size_t>(i)].first, static_cast<uint64_t>(i + 1));
    EXPECT_EQ(seen[static_cast<size_t>(i)].second, static_cast<uint8_t>(i)) << "the frame shows the screen of its retrace";
  }
}

TEST_F(DeviceTest, AFrameWithNothingWrittenSinceTheLastGoesAsARepeat) {
  DeviceState* d = device();
  d->consumer_attached = 1;
  struct Step {
    bool write;
    uint8_t repeat;
    const char* rule;
  } steps[] = {
      {false, 0, "the first frame always carries its picture"},
      {false, 1, "nothing written: a repeat"},
      {true, 0, "a write: the new picture"},
      {false, 1, "nothing written again"},
  };
  for (const Step& step : steps) {
    if (step.write) {
      d->screen[5] = 9;
      d->frame_dirty = 1;
    }
    pass_retrace();
    const Frame* f = next_frame(d);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->repeat, step.repeat) << step.rule;
    if (!f->repeat) {
      EXPECT_EQ(f->pixels[5], d->screen[5]) << step.rule;
    }
    release_frame(d);
  }
}

TEST_F(DeviceTest, RealClockDropsFramesRatherThanFallBehind) {
  DeviceState* d = device();
  d->clock = Clock::Real;
  d->consumer_attached = 1;
  for (uint32_t i = 0; i < kFrameRingSlots + 4; ++i) pass_retrace();  // nobody takes them
  EXPECT_EQ(d->published.load(), kFrameRingSlots);
  EXPECT_GE(d->tick, kFrameRingSlots + 4) << "time went on all the same";
}

TEST_F(DeviceTest, RealClockRetraceThatFellBeforeTheCallDoesNotCount) {
  DeviceState* d = device();
  d->clock = Clock::Real;
  // Three and a half periods ago the epoch began: retraces 1 to 3 are past,
  // and the call waits for the fourth. A loaded machine may stop this
  // process for more than half a period between here and the call's look at
  // the clock; the call then rightly waits for a later retrace, and returns
  // a whole period later than it would have. Such an attempt is made again
  // (what it shows still holds); the attempt that ran undisturbed, back
  // within half a period of the fourth retrace, must have waited for it.
  bool undisturbed = false;
  for (int attempt = 0; attempt < 100 && !undisturbed; ++attempt) {
    int64_t before = monotonic_ns();
    d->epoch_ns = before - 7 * kRetracePeriodNs / 2;
    pass_retrace();
    int64_t now = monotonic_ns();
    int64_t retrace = d->epoch_ns + static_cast<int64_t>(d->tick) * kRetracePeriodNs;
    ASSERT_GT(retrace, before) << "a retrace that fell before the call does not count";
    ASSERT_GE(now, retrace) << "never early";
    undisturbed = now < d->epoch_ns + 4 * kRetracePeriodNs + kRetracePeriodNs / 2;
    if (undisturbed) {
      EXPECT_EQ(d->tick, 4u);
    }
  }
  EXPECT_TRUE(undisturbed) << "no attempt in a hundred came back within half a period of the fourth retrace";
}

TEST_F(DeviceTest, RealClockRetracesAreNeverEarly) {
  // The sleep ends before the deadline and a spin waits out the rest: the
  // spin must reach the deadline every time, whatever the sleep did.
  DeviceState* d = device();
  d->clock = Clock::Real;
  for (int i = 0; i < 30; ++i) {
    pass_retrace();
    int64_t now = monotonic_ns();
    ASSERT_GE(now, d->epoch_ns + static_cast<int64_t>(d->tick) * kRetracePeriodNs) << "retrace " << d->tick;
  }
}

TEST_F(DeviceTest, AStopRequestEndsTheProcessAtTheNextRetrace) {
  DeviceState* d = device();
  d->stop_requested = 1;
  EXPECT_THROW(pass_retrace(), ProcessEnded);
}

TEST_F(DeviceTest, WithoutAConsumerNoFrameIsKept) {
  DeviceState* d = device();
  for (int i = 0; i < 40; ++i) pass_retrace();
  EXPECT_EQ(d->published.load(), 0u);
  EXPECT_EQ(d->tick, 40u);
}

}  // namespace
}  // namespace vemo::platform
