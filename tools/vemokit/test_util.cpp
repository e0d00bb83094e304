/*
 * Makes test pictures by formula, in full colour or as palette indices, and runs shell commands
 * for tests. The same variant gives the same picture each time, so tests need no image files.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace vemo::kit::test {

RgbaImage gradient_picture(int variant) {
  RgbaImage img;
  img.width = kWidth;
  img.height = kHeight;
  img.rgba.resize(kPixels * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &img.rgba[(y * kWidth + x) * 4];
      double d = std::hypot(x - 160.0, (y - 100.0) * 1.2);
      // x from 0 to 319 gives 0 to 255; the variant's shift wraps round at 256.
      p[0] = static_cast<uint8_t>((x * 255 / 319 + variant * 40) & 255);
      p[1] = static_cast<uint8_t>(y * 255 / 199);
      p[2] = static_cast<uint8_t>(d < 60 + variant * 5 ? 255 : (d * 2));
      p[3] = 255;
    }
  return img;
}

IndexedImage indexed_picture(int variant) {
  IndexedImage img;
  img.width = kWidth;
  img.height = kHeight;
  img.pixels.resize(kPixels);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      int v;
      switch (variant % 4) {
        case 0: v = (x + y) & 255; break;                    // every value, including C0h-FFh
        case 1: v = y < 100 ? 0xC8 : 7; break;               // long runs of one value
        // The mask clears bit 6, so an even column is never FFh like the odd ones beside it.
        case 2: v = (x & 1) ? 0xFF : (x * 3 + y) & 0xBF; break;  // no two neighbours alike
        default: v = ((x / 40) * 37 + (y / 25) * 11 + variant) & 255; break;
      }
      img.pixels[y * kWidth + x] = static_cast<uint8_t>(v);
    }
  // The colours repeat every 64 entries: indices 1 and 65 look the same.
  for (int i = 0; i < 256; ++i) {
    img.palette[3 * i] = widen6(static_cast<uint8_t>(i & 63));
    img.palette[3 * i + 1] = widen6(static_cast<uint8_t>((i * 7 + variant) & 63));
    img.palette[3 * i + 2] = widen6(static_cast<uint8_t>(63 - (i & 63)));
  }
  return img;
}

// Returns what the command writes to standard output. A failed start or a non-zero status fails
// the calling test without stopping it.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

}  // namespace vemo::kit::test
