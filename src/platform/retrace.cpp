// Retraces pass here: the clock, the cost count and frame publishing.
#include "platform/retrace.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <ctime>

#include "platform/process.h"

namespace vemo::platform {
namespace {

RetraceObserver g_observer = nullptr;
void* g_observer_user = nullptr;

// Waits on a 32-bit word in shared memory while it still holds `expected`,
// at most timeout_ns. Spurious wake-ups are fine: callers loop.
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns) {
  timespec ts{static_cast<time_t>(timeout_ns / 1000000000), static_cast<long>(timeout_ns % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void sleep_until_ns(int64_t deadline_ns) {
  // The kernel may wake a sleeper up to its timer slack late (50 us by
  // default); a retrace should come when it is due.
  static const bool slack_set = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  (void)slack_set;
  timespec ts{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// A host that consumes frames created the device. When it is gone (killed
// outright, with no chance to stop the run) nobody will ever read the ring
// or remove the device: the run is over, and this process ends it.
void end_if_host_gone(DeviceState* d) {
  if (!d->consumer_attached.load(std::memory_order_relaxed)) return;
  pid_t host = d->creator_pid;
  if (host <= 0 || host == getpid()) return;
  if (kill(host, 0) == 0 || errno == EPERM) return;
  std::string name = device_name();
  if (!name.empty()) shm_unlink(name.c_str());
  end_process(0);
}

}  // namespace

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void publish_frame(DeviceState* d) {
  if (!d->consumer_attached.load(std::memory_order_acquire)) return;
  uint32_t n = d->published.load(std::memory_order_relaxed);
  for (;;) {
    if (d->consumer_done.load(std::memory_order_acquire)) return;
    uint32_t consumed = d->consumed.load(std::memory_order_acquire);
    if (n - consumed < kFrameRingSlots) break;
    if (d->clock == Clock::Real) return;  // the window takes the newest; drop this one
    futex_wait(&d->consumed, consumed, 100000000);
    if (d->stop_requested.load(std::memory_order_acquire)) end_process(0);
    end_if_host_gone(d);
  }
  Frame& f = d->ring[n % kFrameRingSlots];
  f.tick = d->tick;
  f.mode = d->mode;
  // Most retraces show the picture of the one before (a held picture, the
  // waits between glyphs): such a frame goes into the ring as its tick alone.
  f.repeat = !d->frame_dirty && n > 0;
  if (!f.repeat) {
    std::memcpy(f.palette, d->palette, kPaletteBytes);
    std::memcpy(f.pixels, d->screen, kVisibleBytes);
    d->frame_dirty = 0;
  }
  d->published.store(n + 1, std::memory_order_release);
  futex_wake(&d->published);
}

const Frame* next_frame(DeviceState* d) {
  uint32_t consumed = d->consumed.load(std::memory_order_relaxed);
  if (d->published.load(std::memory_order_acquire) == consumed) return nullptr;
  return &d->ring[consumed % kFrameRingSlots];
}

void release_frame(DeviceState* d) {
  d->consumed.fetch_add(1, std::memory_order_release);
  futex_wake(&d->consumed);
}

void wait_for_frame(DeviceState* d, int64_t timeout_ns) {
  uint32_t published = d->published.load(std::memory_order_acquire);
  if (published != d->consumed.load(std::memory_order_relaxed)) return;
  futex_wait(&d->published, published, timeout_ns);
}

void pass_retrace() {
  DeviceState* d = device();
  if (d->clock == Clock::Real) {
    int64_t now = monotonic_ns();
    if (d->epoch_ns == 0) d->epoch_ns = now;
    // The first deadline after now; a retrace that fell before the call does
    // not count, and a slow moment never makes later retraces early.
    int64_t k = (now - d->epoch_ns) / kRetracePeriodNs + 1;
    sleep_until_ns(d->epoch_ns + k * kRetracePeriodNs);
    d->tick = static_cast<uint64_t>(k);
  } else {
    ++d->tick;
  }
  d->cost_count = 0;
  publish_frame(d);
  if (g_observer) g_observer(*d, g_observer_user);
  if (d->stop_requested.load(std::memory_order_acquire)) end_process(0);
  end_if_host_gone(d);
}

void set_retrace_observer(RetraceObserver observer, void* user) {
  g_observer = observer;
  g_observer_user = user;
}

}  // namespace vemo::platform
