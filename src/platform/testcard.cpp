// vemo-testcard: a program for the host to run in tests of its sinks. It
// draws a test card in mode 13h — eight vertical bars of pure colours with a
// one-pixel white frame — and holds it for the given number of retraces
// (default 350, five seconds), then returns to text mode.
//
//   vemo-testcard [RETRACES]
#include <cstdlib>

#include "display/vga.h"

namespace {
// The bars' colours, 6-bit: black, blue, green, cyan, red, magenta, yellow, white.
constexpr uint8_t kBars[8][3] = {{0, 0, 0},   {0, 0, 63},  {0, 63, 0},  {0, 63, 63},
                                 {63, 0, 0},  {63, 0, 63}, {63, 63, 0}, {63, 63, 63}};
}  // namespace

int main(int argc, char** argv) {
  int hold = argc > 1 ? std::atoi(argv[1]) : 350;
  enter_graphics_mode();
  dac_write_index(16);
  for (const auto& bar : kBars)
    for (uint8_t c : bar) dac_write_data(c);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) {
      bool frame = x == 0 || y == 0 || x == 319 || y == 199;
      put_pixel(static_cast<int16_t>(x), static_cast<int16_t>(y), frame ? 23 : static_cast<uint8_t>(16 + x / 40));
    }
  for (int i = 0; i < hold; ++i) wait_retrace();
  enter_text_mode();
  wait_retrace();
  return 0;
}
