// The blob trails.
//
// Nothing here waits for the retrace: the 32768 steps run as fast as the
// machine computes them, and on the PC the slow video bus made the trails
// grow over seconds. Each step costs two sines, two cosines and 256
// read-modify-writes of Screen.
#include "effects/blob_trails.h"

#include <cmath>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "effects/real.h"

const float BlobWeights[kBlobSets][4] = {
    {0.75f, 0.25f, 0.66f, 0.34f},
    {0.26f, 0.74f, 0.45f, 0.55f},
    {0.357f, 0.643f, 0.44f, 0.56f},
    {0.99f, 0.01f, 0.99f, 0.01f},
};

const float BlobDivisors[kBlobSets][4] = {
    {257, 77, 61, 333},
    {56, 132, 97, 112},
    {666, 69, 73, 172},
    {123, 128, 321, 256},
};

namespace {

constexpr double kPi = 3.141592653589793;

// Palette 0: a ramp from black through amber to a pale pink (0-127), then
// short swatches: two short ramps toward blue, a blue ramp, a purple ramp, a
// magenta ramp, a brown ramp, eight blacks, a circle of hues, and white.
constexpr BlobKey kKeys0[] = {
    {0, 0, 0, 0},       {29, 28, 18, 10},   {62, 62, 41, 22},   {87, 63, 33, 34},
    {110, 63, 44, 53},  {127, 63, 52, 61},  {128, 23, 47, 63},  {131, 0, 39, 63},
    {135, 0, 23, 39},   {136, 54, 54, 63},  {143, 0, 1, 63},    {144, 0, 0, 63},
    {159, 0, 0, 16},    {160, 60, 54, 63},  {167, 42, 0, 63},   {172, 20, 0, 33},
    {175, 10, 0, 16},   {176, 63, 54, 63},  {183, 63, 0, 63},   {191, 16, 0, 16},
    {192, 63, 58, 55},  {200, 63, 44, 32},  {202, 63, 39, 24},  {213, 36, 23, 13},
    {223, 10, 8, 3},    {224, 0, 0, 0},     {231, 0, 0, 0},     {232, 49, 10, 10},
    {236, 49, 49, 10},  {239, 19, 49, 10},  {240, 10, 49, 12},  {243, 10, 49, 45},
    {244, 10, 42, 49},  {247, 11, 10, 49},  {250, 44, 10, 49},  {251, 49, 10, 43},
    {254, 49, 10, 10},  {255, 63, 63, 63},
};

// Palette 1: black to violet, through blue to light cyan, down to green and
// up to white.
constexpr BlobKey kKeys1[] = {
    {0, 0, 0, 0},      {59, 49, 9, 59},    {63, 53, 10, 63},   {82, 32, 19, 63},
    {94, 25, 26, 63},  {113, 35, 50, 63},  {127, 42, 61, 63},  {153, 30, 57, 54},
    {192, 16, 50, 34}, {243, 52, 60, 56},  {255, 63, 63, 63},
};

// Palettes 2 and 3: black to a grey-cyan, then through green, yellow, a
// dusty red and olive up to white.
constexpr BlobKey kKeys2[] = {
    {0, 0, 0, 0},       {55, 30, 43, 48},   {64, 35, 51, 56},   {70, 35, 55, 54},
    {89, 36, 55, 35},   {107, 54, 54, 36},  {128, 54, 36, 36},  {152, 52, 38, 27},
    {185, 49, 50, 17},  {192, 45, 50, 15},  {242, 59, 60, 51},  {255, 63, 63, 63},
};

template <std::size_t N>
constexpr BlobPalette make_palette(const BlobKey (&keys)[N]) {
  BlobPalette p{};
  for (std::size_t k = 0; k + 1 < N; ++k) {
    const BlobKey& a = keys[k];
    const BlobKey& b = keys[k + 1];
    const int span = b.entry - a.entry;
    for (int e = a.entry; e <= b.entry; ++e) {
      const uint8_t from[3] = {a.red, a.green, a.blue};
      const uint8_t to[3] = {b.red, b.green, b.blue};
      for (int c = 0; c < 3; ++c) {
        // The weighted sum is never negative, so integer division rounds
        // (2n + span) / (2 span) down: the nearest whole number, halves up.
        const int n = from[c] * (b.entry - e) + to[c] * (e - a.entry);
        p[e * 3 + c] = static_cast<uint8_t>((2 * n + span) / (2 * span));
      }
    }
  }
  return p;
}

void load_blob_palette(int set) {
  dac_write_index(0);
  for (uint8_t v : BlobPalettes[set]) dac_write_data(v);
}

}  // namespace

const std::array<BlobPalette, kBlobSets> BlobPalettes = {
    make_palette(kKeys0), make_palette(kKeys1), make_palette(kKeys2), make_palette(kKeys2)};

BlobKeys blob_palette_keys(int set) {
  switch (set) {
    case 0: return {kKeys0, static_cast<int>(std::size(kKeys0))};
    case 1: return {kKeys1, static_cast<int>(std::size(kKeys1))};
    default: return {kKeys2, static_cast<int>(std::size(kKeys2))};
  }
}

void stamp_square(int16_t x, int16_t y) {
  // The same 16-bit offset arithmetic as put_pixel; each byte is raised as
  // Screen[o] += 1 would, the square stamped whole while the budget lasts.
  screen_add_rect(static_cast<uint16_t>(y * kScreenWidth + x), kBlobSquareSize, kBlobSquareSize, 1);
}

void run_blob_trails() {
  // The first set works on whatever Screen holds, seen through palette 0.
  for (int s = 0; s < kBlobSets; ++s) {
    load_blob_palette(s);
    const float* w = BlobWeights[s];
    const float* d = BlobDivisors[s];
    // Two of the angles advance by the divisor of another column than
    // their weight's: beta by D[2], gamma by D[1].
    const double alpha_step = kPi / static_cast<double>(d[0]);
    const double gamma_step = kPi / static_cast<double>(d[1]);
    const double beta_step = kPi / static_cast<double>(d[2]);
    const double delta_step = kPi / static_cast<double>(d[3]);
    float alpha = 0.0f, beta = 0.0f, gamma = 0.0f, delta = 0.0f;
    for (int step = 0; step < kBlobStepsPerSet; ++step) {
      // Formed in double precision; only the result is truncated.
      const double fx = (std::sin(static_cast<double>(alpha)) * static_cast<double>(w[0]) +
                         std::cos(static_cast<double>(beta)) * static_cast<double>(w[1])) *
                            150.0 +
                        160.0;
      const double fy = (std::sin(static_cast<double>(gamma)) * static_cast<double>(w[2]) +
                         std::cos(static_cast<double>(delta)) * static_cast<double>(w[3])) *
                            90.0 +
                        100.0;
      const int16_t x = static_cast<int16_t>(fx);
      const int16_t y = static_cast<int16_t>(fy);
      stamp_square(static_cast<int16_t>(x - 8), static_cast<int16_t>(y - 8));
      // Rounded to single precision after every step: the angles reach
      // hundreds of radians and the path depends on the rounding.
      alpha = add_single(alpha, alpha_step);
      gamma = add_single(gamma, gamma_step);
      beta = add_single(beta, beta_step);
      delta = add_single(delta, delta_step);
    }
    clear_screen();
  }
  show_title();
}
