// The frame log's CRC-32 of a frame (768 + 64000 bytes), each way it can go
// on this processor, in GB/s: the best of five rounds of at least 0.2 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/crc32.h"

using vemo::platform::Crc32Path;

int main() {
  std::vector<uint8_t> frame(768 + 64000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 131 + i / 320);
  struct Way {
    const char* name;
    Crc32Path path;
    bool here;
  };
  const Way ways[] = {
      {"fastest (512-bit folding)", Crc32Path::fastest, vemo::platform::crc32_folds_wide()},
      {"carry-less (128-bit folding)", Crc32Path::carryless, vemo::platform::crc32_folds()},
      {"portable (zlib)", Crc32Path::portable, true},
  };
  std::printf("| way | GB/s | µs a frame |\n|---|---:|---:|\n");
  for (const Way& w : ways) {
    if (!w.here) {
      std::printf("| %s | – (not on this processor) | – |\n", w.name);
      continue;
    }
    double best = 0;
    uint32_t sum = 0;
    for (int round = 0; round < 5; ++round) {
      auto start = std::chrono::steady_clock::now();
      long frames = 0;
      double s = 0;
      do {
        for (int k = 0; k < 100; ++k, ++frames) {
          frame[0] = static_cast<uint8_t>(frames);
          uint32_t crc = vemo::platform::crc32_update(0, frame.data(), 768, w.path);
          sum += vemo::platform::crc32_update(crc, frame.data() + 768, 64000, w.path);
        }
        s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      } while (s < 0.2);
      best = std::max(best, frames * frame.size() / s / 1e9);
    }
    std::printf("| %s | %.1f | %.2f |\n", w.name, best, frame.size() / best / 1e3);
    if (sum == 1) std::printf("\n");  // keeps the work from being optimised away
  }
}
