// The tile scatter: split-screen palette flashes, then a 102x64 tile lifted
// from the picture's top-left corner jumps to 128 random places, leaving a
// hole of palette index 0 wherever it stood. Started by the "3333" marker.
#pragma once

#include <cstdint>

constexpr int kTileWidth = 102;
constexpr int kTileHeight = 64;
constexpr int kTileBytes = kTileWidth * kTileHeight;
constexpr int kTilePlacements = 128;
constexpr int kTileRetracesPerPlacement = 3;

// The palette holds after the split fill, in retraces.
constexpr int kTileHoldDark = 40;
constexpr int kTileHoldWhite = 35;
constexpr int kTileHoldColours = 70;

// Copies the tile (64 rows of 102 bytes) to Screen with its top-left pixel
// at (x, y); offsets in 16-bit arithmetic, 320 bytes a row.
void put_tile(int16_t x, int16_t y, const uint8_t* tile);
// The same walk, writing palette index 0.
void clear_tile(int16_t x, int16_t y);

// Where a random number (0-32767) puts the tile: column 0-217, row 0-135,
// so that it always lies wholly on the screen.
int16_t tile_column(int32_t r);
int16_t tile_row(int32_t r);
