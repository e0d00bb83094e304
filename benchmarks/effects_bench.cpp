// The three effects: what a run costs on this machine, and how long it
// lasts in retraces at native and at vintage speed.
//
// Runs each effect on the fixture show's pictures on a local device in the
// virtual clock and reports the wall time of a run and the retraces that
// passed, without and with the title dissolve that ends every effect. The
// dot field and the tile scatter are paced by their own waits (1664 and
// 145 + 384); the blob trails never wait, so at vintage speed their length
// comes from the Screen accesses alone: 32768 squares of 512 accesses each.
//
//   effects_bench [REPEATS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "fixture_show.h"
#include "platform/device.h"

using namespace vemo::platform;

namespace {

struct Effect {
  const char* name;
  void (*run)();
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  char tmpl[] = "/tmp/vemo-effects-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("effects_bench: mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  vemo::fixtures::write_fixture_show(dir);
  const std::string old_cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);

  std::vector<uint8_t> back_buffer(kBackBufferBytes);
  std::ifstream order_file("vemodata.004", std::ios::binary);
  std::vector<uint8_t> block_order((std::istreambuf_iterator<char>(order_file)), {});
  block_order.resize(kBlockOrderBytes);
  BackBuffer = back_buffer.data();
  BlockOrder = block_order.data();

  const Effect effects[] = {
      {"dot field", run_dot_field}, {"blob trails", run_blob_trails}, {"tile scatter", run_tile_scatter}};
  std::printf("| effect | speed | wall per run | retraces per run | of which the title | seconds at 70.086 Hz |\n");
  std::printf("|---|---|---:|---:|---:|---:|\n");
  for (int64_t speed : {kSpeedNative, kSpeedVintage}) {
    DeviceState* d = use_local_device();
    enter_graphics_mode();
    d->speed = speed;
    uint64_t t0 = d->tick;
    show_title();
    const uint64_t title = d->tick - t0;
    for (const Effect& e : effects) {
      t0 = d->tick;
      const auto w0 = std::chrono::steady_clock::now();
      for (int r = 0; r < repeats; ++r) e.run();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count() / repeats;
      const double retraces = static_cast<double>(d->tick - t0) / repeats;
      std::printf("| %s | %s | %.1f ms | %.0f | %llu | %.1f |\n", e.name, speed == kSpeedNative ? "native" : "vintage",
                  1e3 * s, retraces, static_cast<unsigned long long>(title), retraces / kRetraceHz);
    }
  }

  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
  return 0;
}
