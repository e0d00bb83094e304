// Retraces pass here: the clock, the cost count and frame publishing.
#include "platform/retrace.h"

#include <linux/futex.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

#include "platform/process.h"
#include "platform/start_point.h"

namespace vemo::platform {
namespace {

RetraceObserver g_observer = nullptr;
void* g_observer_user = nullptr;

// How long a waiter on the ring polls before it sleeps: the other side
// usually moves on within this, and a sleep and a wake-up cost more.
constexpr int64_t kSpinNs = 20000;
// How many frames (or free slots) the other side of the ring is woken for
// at a time in the virtual clock.
constexpr uint32_t kWakeBatch = kFrameRingSlots / 2;
// A show looks whether its host is still there every this many retraces.
constexpr uint32_t kHostCheckRetraces = 64;
uint32_t g_retraces_passed = 0;

// Waits on a 32-bit word in shared memory while it still holds `expected`,
// at most timeout_ns. Spurious wake-ups are fine: callers loop.
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns) {
  timespec ts{static_cast<time_t>(timeout_ns / 1000000000), static_cast<long>(timeout_ns % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits on a ring counter while it holds `expected`: first a short spin, as
// the other side usually moves within microseconds; then, announced in
// `sleeping` so that the other side wakes us, on the futex.
void wait_on_counter(std::atomic<uint32_t>* word, uint32_t expected, std::atomic<uint32_t>* sleeping,
                     int64_t timeout_ns) {
  const int64_t spin_end = monotonic_ns() + kSpinNs;
  for (int i = 0;; ++i) {
    if (word->load(std::memory_order_acquire) != expected) return;
    if (i % 16 == 15 && monotonic_ns() >= spin_end) break;
    cpu_relax();
  }
  sleeping->store(1, std::memory_order_seq_cst);
  if (word->load(std::memory_order_seq_cst) == expected) futex_wait(word, expected, timeout_ns);
  sleeping->store(0, std::memory_order_relaxed);
}

// Moves a ring counter on and wakes the other side if it sleeps on it and
// `worth_it` says so.
template <typename Worth>
void advance_counter(std::atomic<uint32_t>* word, uint32_t value, std::atomic<uint32_t>* sleeping, Worth worth_it) {
  word->store(value, std::memory_order_seq_cst);
  if (sleeping->load(std::memory_order_seq_cst) && worth_it()) futex_wake(word);
}

// Sleeping until a deadline wakes a little late (the kernel's timer and the
// scheduler: tens of microseconds, more on a busy machine). So the sleep
// ends a margin early and a spin covers the rest. The margin follows what
// the sleeps of this process measure: the larger of the recent typical
// oversleeps, within a cap that keeps the spin under 3 % of a core at one
// retrace a period.
class Pacer {
 public:
  void sleep_until(int64_t deadline_ns) {
    // The kernel may wake a sleeper up to its timer slack late (50 us by
    // default); a retrace should come when it is due.
    static const bool slack_set = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
    (void)slack_set;
    int64_t wake_ns = deadline_ns - margin_ns_;
    if (wake_ns > monotonic_ns()) {
      timespec ts{static_cast<time_t>(wake_ns / 1000000000), static_cast<long>(wake_ns % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      note_oversleep(monotonic_ns() - wake_ns);
    }
    while (monotonic_ns() < deadline_ns) cpu_relax();
  }

  int64_t margin_ns() const { return margin_ns_; }

 private:
  static constexpr int kWindow = 32;
  static constexpr int64_t kMinMarginNs = 20000;
  static constexpr int64_t kMaxMarginNs = kRetracePeriodNs * 3 / 100 - 20000;
  static constexpr int64_t kSlackNs = 10000;

  // The margin is the oversleep that three in four of the last kWindow
  // sleeps stayed within, and a little more.
  void note_oversleep(int64_t ns) {
    recent_[count_++ % kWindow] = ns;
    if (count_ < 8 || count_ % 8 != 0) return;
    int n = std::min(count_, kWindow);
    int64_t sorted[kWindow];
    std::copy(recent_, recent_ + n, sorted);
    std::nth_element(sorted, sorted + n * 3 / 4, sorted + n);
    margin_ns_ = std::clamp(sorted[n * 3 / 4] + kSlackNs, kMinMarginNs, kMaxMarginNs);
  }

  int64_t recent_[kWindow] = {};
  int count_ = 0;
  int64_t margin_ns_ = 100000;
};

Pacer g_pacer;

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

// The point the host named has come: the retraces from `first` on are
// shown, in the clock asked for. In the real clock the retrace that has
// just passed counts as now, and the next is due one period later.
void begin_shown_part(DeviceState* d, uint64_t first) {
  d->start.armed = 0;
  if (d->start.clock_from == Clock::Real) {
    d->epoch_ns = monotonic_ns() - static_cast<int64_t>(d->tick) * kRetracePeriodNs;
    d->clock = Clock::Real;
  }
  d->shown_from.store(first, std::memory_order_release);
}

}  // namespace

void note_file_open(const char* name) {
  // A process that has no device yet only attaches to its run's: a file is
  // no reason to make a device of one's own.
  DeviceState* d = g_display != nullptr ? device() : attach_device();
  if (d == nullptr) return;
  StartPoint& s = d->start;
  // The host that named the point reads the show's files for its own look.
  if (d->creator_pid == getpid()) return;
  if (!s.armed || s.start_tick != 0 || s.anchored) return;
  // Only the last part of a path names the file.
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  if (strncasecmp(base, s.start_file, sizeof s.start_file) != 0 || ++s.opens_seen != s.start_open) return;
  s.anchored = 1;
  s.anchor_waits = s.waits;
  if (s.start_waits == 0) begin_shown_part(d, d->tick + 1);
}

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
    wait_on_counter(&d->consumed, consumed, &d->producer_sleeping, 100000000);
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
  // In the real clock the host shows every frame as it comes. In the
  // virtual clock nobody watches: the host is woken for a batch of frames,
  // and takes those of a batch that does not fill when its wait times out
  // or the program ends.
  advance_counter(&d->published, n + 1, &d->consumer_sleeping, [&] {
    return d->clock == Clock::Real || n + 1 - d->consumed.load(std::memory_order_relaxed) >= kWakeBatch;
  });
}

const Frame* next_frame(DeviceState* d) {
  uint32_t consumed = d->consumed.load(std::memory_order_relaxed);
  if (d->published.load(std::memory_order_acquire) == consumed) return nullptr;
  return &d->ring[consumed % kFrameRingSlots];
}

void release_frame(DeviceState* d) {
  // A publisher waits on a full ring; it is woken once half of it is free.
  uint32_t consumed = d->consumed.load(std::memory_order_relaxed) + 1;
  advance_counter(&d->consumed, consumed, &d->producer_sleeping, [&] {
    return d->published.load(std::memory_order_relaxed) - consumed <= kFrameRingSlots - kWakeBatch;
  });
}

void wait_for_frame(DeviceState* d, int64_t timeout_ns) {
  uint32_t published = d->published.load(std::memory_order_acquire);
  if (published != d->consumed.load(std::memory_order_relaxed)) return;
  wait_on_counter(&d->published, published, &d->consumer_sleeping, timeout_ns);
}

void pass_retrace() {
  DeviceState* d = device();
  // The cost rule passes a retrace when the count reaches the speed; any
  // other retrace is one the show waits for.
  const bool waited = d->speed == kSpeedNative || d->cost_count < d->speed;
  if (d->clock == Clock::Real) {
    int64_t now = monotonic_ns();
    if (d->epoch_ns == 0) d->epoch_ns = now;
    const int64_t k = next_retrace_number(d->epoch_ns, now);
    g_pacer.sleep_until(retrace_deadline_ns(d->epoch_ns, k));
    d->tick = static_cast<uint64_t>(k);
  } else {
    ++d->tick;
  }
  d->cost_count = 0;
  StartPoint& start = d->start;
  if (start.armed && start.start_tick != 0 && d->tick >= start.start_tick) begin_shown_part(d, d->tick);
  publish_frame(d);
  if (waited) ++start.waits;
  if (start.armed && start.anchored && start.waits - start.anchor_waits == start.start_waits)
    begin_shown_part(d, d->tick + 1);
  if (g_observer) g_observer(*d, g_observer_user);
  if (d->stop_requested.load(std::memory_order_acquire)) end_process(0);
  if (++g_retraces_passed % kHostCheckRetraces == 0) end_if_host_gone(d);
}

int64_t pacing_margin_ns() { return g_pacer.margin_ns(); }

void set_retrace_observer(RetraceObserver observer, void* user) {
  g_observer = observer;
  g_observer_user = user;
}

}  // namespace vemo::platform
