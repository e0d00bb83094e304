// effects-replay: runs the three effects and prints the
// frame at every retrace, so that two builds of the effects (say, with
// different optimisation flags) can be compared frame by frame.
//
// It is built twice, at -O0 and at -O2; a test runs both on the same
// pictures and expects the same lines. The effects' real arithmetic is
// rounded exactly as written, so nothing may depend on the optimiser.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "effects/random.h"
#include "platform/device.h"
#include "platform/retrace.h"

namespace {

constexpr const char* kUsage =
    "Usage: effects-replay DIR\n"
    "Runs the dot field, the blob trails and the tile scatter on the pictures\n"
    "vemodata.005, vemodata.006 and vemodata.112 in DIR, charging 4000 Screen\n"
    "accesses a retrace, and prints one line per retrace:\n"
    "  <tick> <crc>    crc: CRC-32 of the 768 palette bytes and 64000 pixels\n"
    "and at the end the generator's state: \"seed <hex>\".\n";

constexpr int64_t kAccessesPerRetrace = 4000;

void print_frame(const vemo::platform::DeviceState& d, void*) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, d.palette, vemo::platform::kPaletteBytes);
  crc = crc32(crc, d.screen, vemo::platform::kVisibleBytes);
  std::printf("%llu %08lx\n", static_cast<unsigned long long>(d.tick), static_cast<unsigned long>(crc));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "effects-replay: expected one directory\nTry 'effects-replay --help'.\n");
    return 2;
  }
  if (chdir(argv[1]) != 0) {
    std::fprintf(stderr, "effects-replay: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }

  // What the show frame would have allocated: the dissolve in raster order.
  std::vector<uint8_t> back_buffer(kBackBufferBytes, 0);
  std::vector<uint8_t> block_order;
  for (int r = 0; r < 25; ++r)
    for (int c = 0; c < 40; ++c) {
      block_order.push_back(static_cast<uint8_t>(c));
      block_order.push_back(static_cast<uint8_t>(r));
    }
  BackBuffer = back_buffer.data();
  BlockOrder = block_order.data();

  vemo::platform::DeviceState* d = vemo::platform::use_local_device();
  enter_graphics_mode();
  d->speed = kAccessesPerRetrace;
  d->cost_count = 0;
  vemo::platform::set_retrace_observer(print_frame, nullptr);

  run_dot_field();
  run_blob_trails();
  run_tile_scatter();

  vemo::platform::set_retrace_observer(nullptr, nullptr);
  std::printf("seed %08x\n", random_seed);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
