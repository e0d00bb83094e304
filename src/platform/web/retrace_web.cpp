// Retraces pass here on the web page: the same clock and cost rule as on
// Linux. In the real clock the wait sleeps to the retrace's absolute
// deadline (the page runs meanwhile); in the virtual clock a retrace passes
// at once.
#include <emscripten.h>

#include <climits>

#include "platform/retrace.h"
#include "platform/start_point.h"
#include "platform/web/web.h"

namespace vemo::platform {
namespace {

RetraceObserver g_observer = nullptr;
void* g_observer_user = nullptr;

}  // namespace

// The page always shows a show from its start.
void note_file_open(const char*) {}

int64_t monotonic_ns() { return static_cast<int64_t>(emscripten_get_now() * 1e6); }

void publish_frame(DeviceState* d) { web::frame_passed(*d); }

void pass_retrace() {
  DeviceState* d = device();
  if (d->clock == Clock::Real) {
    int64_t now = monotonic_ns();
    if (d->epoch_ns == 0) d->epoch_ns = now;
    const int64_t k = next_retrace_number(d->epoch_ns, now);
    // While the page holds the show (a hidden tab), its clock stands still:
    // the retraces due meanwhile come that much later.
    for (;;) {
      web::sleep_until_ns(retrace_deadline_ns(d->epoch_ns, k));
      int64_t held = web::wait_out_hold();
      if (held == 0) break;
      d->epoch_ns += held;
    }
    d->tick = static_cast<uint64_t>(k);
  } else {
    ++d->tick;
    web::yield_now_and_then();
  }
  d->cost_count = 0;
  publish_frame(d);
  if (g_observer) g_observer(*d, g_observer_user);
  if (d->stop_requested.load(std::memory_order_relaxed)) throw web::RunStopped{};
}

void set_retrace_observer(RetraceObserver observer, void* user) {
  g_observer = observer;
  g_observer_user = user;
}

}  // namespace vemo::platform
