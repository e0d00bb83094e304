// Real-clock pacing: runs wait_retrace N times on a device in the real clock
// (2100 by default, 30 seconds) and reports how late each retrace woke the
// caller after its deadline, whether any retrace was missed, and the CPU time
// the waiting cost.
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
}  // namespace

int main(int argc, char** argv) {
  int retraces = argc > 1 ? std::atoi(argv[1]) : 2100;
  DeviceState* d = use_local_device();
  d->clock = Clock::Real;
  enter_graphics_mode();
  wait_retrace();  // sets the epoch
  std::vector<double> late_us;
  late_us.reserve(retraces);
  uint64_t missed = 0;
  double cpu0 = cpu_seconds();
  int64_t wall0 = monotonic_ns();
  for (int i = 0; i < retraces; ++i) {
    uint64_t before = d->tick;
    wait_retrace();
    int64_t woke = monotonic_ns();
    if (d->tick != before + 1) missed += d->tick - before - 1;
    int64_t deadline = d->epoch_ns + static_cast<int64_t>(d->tick) * kRetracePeriodNs;
    late_us.push_back((woke - deadline) / 1000.0);
  }
  double wall = (monotonic_ns() - wall0) / 1e9;
  double cpu = cpu_seconds() - cpu0;
  std::sort(late_us.begin(), late_us.end());
  auto pct = [&](double p) { return late_us[std::min(late_us.size() - 1, static_cast<size_t>(p * late_us.size()))]; };
  std::printf("| retraces | median late | 99th percentile | maximum | missed | CPU of one core |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| %d | %.0f µs | %.0f µs | %.0f µs | %llu | %.2f %% |\n", retraces, pct(0.5), pct(0.99), late_us.back(),
              static_cast<unsigned long long>(missed), 100.0 * cpu / wall);
  std::printf("(%.2f s wall, %.1f retraces/s; the VGA gives %.3f)\n", wall, retraces / wall, kRetraceHz);
  return 0;
}
