// The title picture, the back buffer and the block dissolve.
//
// The title picture is loaded off the screen into BackBuffer and then
// brought onto Screen as 1000 blocks of eight by eight pixels, in the order
// the block-order file lays down, ten blocks a retrace: the picture builds up
// in scattered squares over about 1.4 seconds.
#include "main/title.h"

#include <cstdio>

#include "display/vga.h"
#include "formats/datafile.h"
#include "formats/pcx.h"

// The storage of both is allocated by the show frame (run_show).
uint8_t* BackBuffer = nullptr;
uint8_t* BlockOrder = nullptr;

namespace {
constexpr int kBlockSize = 8;
constexpr int kGridColumns = 40;
constexpr int kGridRows = 25;
constexpr int kBlocks = 1000;
constexpr int kBlocksPerRetrace = 10;
}  // namespace

void copy_block(int16_t x, int16_t y, int16_t w, int16_t h) {
  auto offset = static_cast<uint16_t>(y * kScreenWidth + x);
  for (int16_t row = 0; row < h; ++row) {
    if (w > 0 && offset + w <= kBackBufferBytes) {
      // A row inside the picture goes as one block, byte by byte in the
      // same order.
      screen_write_block(offset, BackBuffer + offset, static_cast<uint32_t>(w));
    } else {
      for (int16_t i = 0; i < w; ++i) {
        auto at = static_cast<uint16_t>(offset + i);
        // BackBuffer holds only the visible picture: a rectangle that
        // reaches past it copies nothing there rather than read beyond the
        // buffer.
        if (at < kBackBufferBytes) Screen[at] = BackBuffer[at];
      }
    }
    offset = static_cast<uint16_t>(offset + kScreenWidth);
  }
}

void dissolve_to_screen() {
  for (int k = 0; k < kBlocks; ++k) {
    uint8_t c = BlockOrder[2 * k];
    uint8_t r = BlockOrder[2 * k + 1];
    // A record outside the 40 x 25 grid names no block of the screen; it
    // still takes its place among the ten blocks of a retrace.
    if (c < kGridColumns && r < kGridRows)
      copy_block(static_cast<int16_t>(c * kBlockSize), static_cast<int16_t>(r * kBlockSize), kBlockSize, kBlockSize);
    if (k % kBlocksPerRetrace == kBlocksPerRetrace - 1) wait_retrace();
  }
}

void show_title() {
  std::FILE* f = open_data_file("vemodata.112");
  load_picture(f, BackBuffer);
  std::fclose(f);
  dissolve_to_screen();
}
