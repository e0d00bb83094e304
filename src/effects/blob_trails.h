// The blob trails: a point runs along a curve of two sine and two cosine
// terms, and the 16x16 square of Screen around it is raised by one palette
// index at every step, so the trail builds up where the path crosses
// itself. Four sets of 8192 steps, each with its own constants and palette.
// Started by the "2222" marker.
#pragma once

#include <array>
#include <cstdint>

constexpr int kBlobSets = 4;
constexpr int kBlobStepsPerSet = 8192;
constexpr int kBlobSquareSize = 16;

// Per set: the weights of the sine and cosine terms of x (0, 1) and of
// y (2, 3); each pair sums to 1.
extern const float BlobWeights[kBlobSets][4];
// Per set: a path angle advances by pi / D per step.
extern const float BlobDivisors[kBlobSets][4];

struct BlobKey {
  uint8_t entry, red, green, blue;
};

// The four palettes, 768 six-bit components each in DAC order; 2 and 3 are
// the same.
using BlobPalette = std::array<uint8_t, 768>;
extern const std::array<BlobPalette, kBlobSets> BlobPalettes;

// The key entries each palette is made from: between two keys each
// component runs on the straight line, rounded to the nearest whole number
// (halves up).
struct BlobKeys {
  const BlobKey* keys;
  int count;
};
BlobKeys blob_palette_keys(int set);

// Adds 1, modulo 256, to the 16x16 Screen bytes with top-left pixel (x, y).
void stamp_square(int16_t x, int16_t y);
