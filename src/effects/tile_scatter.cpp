// The tile scatter.
//
// What the viewer sees: the screen split down the middle flashes white,
// grey-blue and black, white again, grey-blue and grey-red; then the
// picture comes up and a tile cut from its top-left corner jumps about it
// 128 times, three retraces a jump, leaving holes of palette index 0
// behind it.
#include "effects/tile_scatter.h"

#include <cstdio>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "effects/random.h"
#include "formats/datafile.h"
#include "formats/pcx.h"

namespace {

struct Rgb {
  uint8_t red, green, blue;
};
constexpr Rgb kWhite = {63, 63, 63};
constexpr Rgb kGreyBlue = {32, 32, 48};
constexpr Rgb kBlack = {0, 0, 0};
constexpr Rgb kGreyRed = {48, 32, 32};

// Every palette write of the effect sets entries 1 and 2, the two halves
// of the split fill.
void set_split_colours(Rgb left, Rgb right) {
  dac_write_index(1);
  for (const Rgb& c : {left, right}) {
    dac_write_data(c.red);
    dac_write_data(c.green);
    dac_write_data(c.blue);
  }
}

void wait_retraces(int n) {
  for (int i = 0; i < n; ++i) wait_retrace();
}

}  // namespace

int16_t tile_column(int32_t r) { return static_cast<int16_t>(r * (kScreenWidth - kTileWidth) / 32768); }
int16_t tile_row(int32_t r) { return static_cast<int16_t>(r * (kScreenHeight - kTileHeight) / 32768); }

void put_tile(int16_t x, int16_t y, const uint8_t* tile) {
  uint16_t o = static_cast<uint16_t>(y * kScreenWidth + x);
  for (int row = 0; row < kTileHeight; ++row) {
    screen_write_block(o, tile + row * kTileWidth, kTileWidth);
    o = static_cast<uint16_t>(o + kScreenWidth);
  }
}

void clear_tile(int16_t x, int16_t y) {
  uint16_t o = static_cast<uint16_t>(y * kScreenWidth + x);
  for (int row = 0; row < kTileHeight; ++row) {
    screen_fill(o, kTileWidth, 0);
    o = static_cast<uint16_t>(o + kScreenWidth);
  }
}

void run_tile_scatter() {
  // Both entries white while the split is written, so the fill shows white.
  set_split_colours(kWhite, kWhite);
  // The whole left half goes in before any of the right half.
  for (int y = 0; y < kScreenHeight; ++y) screen_fill(static_cast<uint16_t>(y * kScreenWidth), 160, 1);
  for (int y = 0; y < kScreenHeight; ++y) screen_fill(static_cast<uint16_t>(y * kScreenWidth + 160), 160, 2);

  set_split_colours(kGreyBlue, kBlack);
  wait_retraces(kTileHoldDark);
  set_split_colours(kWhite, kWhite);
  wait_retraces(kTileHoldWhite);
  set_split_colours(kGreyBlue, kGreyRed);
  wait_retraces(kTileHoldColours);

  std::FILE* f = open_data_file("vemodata.006");
  show_picture(f);
  std::fclose(f);

  uint8_t tile[kTileBytes];
  for (int row = 0; row < kTileHeight; ++row)
    screen_read_block(static_cast<uint16_t>(row * kScreenWidth), tile + row * kTileWidth, kTileWidth);

  // The first clear removes the corner the tile was lifted from; every
  // later one the place of the previous jump.
  int16_t x = 0, y = 0;
  for (int i = 0; i < kTilePlacements; ++i) {
    clear_tile(x, y);
    const int32_t r1 = random_number();
    const int32_t r2 = random_number();
    x = tile_column(r1);
    y = tile_row(r2);
    put_tile(x, y, tile);
    wait_retraces(kTileRetracesPerPlacement);
  }

  show_title();
}
