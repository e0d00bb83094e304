// Real-clock pacing: runs wait_retrace N times on a device in the real clock
// (1400 by default, 20 seconds) and reports how late each retrace woke the
// caller after its deadline, whether any retrace was missed, how early any
// came, and the CPU time the waiting cost. In the same run, as the machine's
// own limit, it waits N periods more by pure busy waiting on the clock (a
// whole core) and reports the same figures.
//
//   pacing_bench [RETRACES]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "display/vga.h"
#include "platform/device.h"
#include "platform/retrace.h"

using namespace vemo::platform;

namespace {

double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  std::vector<double> late_us;  // negative: early
  uint64_t missed = 0;
  double cpu_share = 0;
};

void print_row(const char* how, Figures& f) {
  std::sort(f.late_us.begin(), f.late_us.end());
  auto pct = [&](double p) { return f.late_us[std::min(f.late_us.size() - 1, static_cast<size_t>(p * f.late_us.size()))]; };
  size_t early = static_cast<size_t>(std::count_if(f.late_us.begin(), f.late_us.end(), [](double v) { return v < 0; }));
  std::printf("| %s | %zu | %.2f µs | %.2f µs | %.1f µs | %.0f µs | %zu | %llu | %.2f %% |\n", how, f.late_us.size(),
              pct(0.5), pct(0.9), pct(0.99), f.late_us.back(), early, static_cast<unsigned long long>(f.missed),
              100.0 * f.cpu_share);
}

// The show's own wait: wait_retrace in the real clock.
Figures measure_wait_retrace(int retraces) {
  DeviceState* d = use_local_device();
  d->clock = Clock::Real;
  enter_graphics_mode();
  wait_retrace();  // sets the epoch
  Figures f;
  f.late_us.reserve(retraces);
  double cpu0 = cpu_seconds();
  int64_t wall0 = monotonic_ns();
  for (int i = 0; i < retraces; ++i) {
    uint64_t before = d->tick;
    wait_retrace();
    int64_t woke = monotonic_ns();
    if (d->tick != before + 1) f.missed += d->tick - before - 1;
    int64_t deadline = d->epoch_ns + static_cast<int64_t>(d->tick) * kRetracePeriodNs;
    f.late_us.push_back((woke - deadline) / 1000.0);
  }
  f.cpu_share = (cpu_seconds() - cpu0) / ((monotonic_ns() - wall0) / 1e9);
  return f;
}

// The limit: nothing but reading the clock until each deadline.
Figures measure_busy_wait(int retraces) {
  Figures f;
  f.late_us.reserve(retraces);
  double cpu0 = cpu_seconds();
  int64_t wall0 = monotonic_ns();
  int64_t epoch = wall0;
  int64_t last_k = 0;
  for (int i = 0; i < retraces; ++i) {
    int64_t k = (monotonic_ns() - epoch) / kRetracePeriodNs + 1;
    if (k != last_k + 1) f.missed += static_cast<uint64_t>(k - last_k - 1);
    last_k = k;
    int64_t deadline = epoch + k * kRetracePeriodNs;
    int64_t now;
    while ((now = monotonic_ns()) < deadline) {
    }
    f.late_us.push_back((now - deadline) / 1000.0);
  }
  f.cpu_share = (cpu_seconds() - cpu0) / ((monotonic_ns() - wall0) / 1e9);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int retraces = argc > 1 ? std::atoi(argv[1]) : 1400;
  if (retraces < 1) {
    std::fprintf(stderr, "usage: pacing_bench [RETRACES]\n");
    return 2;
  }
  Figures ours = measure_wait_retrace(retraces);
  int64_t margin = pacing_margin_ns();
  Figures busy = measure_busy_wait(retraces);
  std::printf("| wait | retraces | median late | 90th percentile | 99th percentile | maximum | early | missed | CPU of one core |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  print_row("wait_retrace", ours);
  print_row("busy wait (the limit)", busy);
  std::printf("(the sleep ended %.1f µs before each deadline at the end; the VGA gives %.3f retraces/s)\n",
              margin / 1000.0, kRetraceHz);
  return 0;
}
