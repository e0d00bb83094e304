/*
 * Turns floating-point pictures into bytes, palette indices and PNG files, and supplies the blur
 * and noise used to paint them. Colours may leave 0..1 while a picture is being made; they are
 * clamped only on conversion to bytes. A canvas goes out either as RGB, through its bytes, or as
 * indices from map_to_palette, which must be written with the same palette they were matched
 * against. Both ways end in one PNG routine, after a check of the pixel count. The noise is built
 * in layers, from a hash to interpolated values to a sum of octaves, and depends on nothing but
 * its arguments.
 */
#include "canvas.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/png_file.h"

namespace vemo::showgen {

namespace {

// Clamping comes first, because a value such as 1.2 would give 306 and wrap round in a byte.
// Halves round up: 0.5 gives 127.5, then 128.
uint8_t to_byte(float v) { return uint8_t(std::lround(clamp01(v) * 255.0f)); }

// The 8x8 Bayer matrix, thresholds centred on zero (-0.5 .. 0.5).
float bayer(int x, int y) {
  static constexpr int kMatrix[8][8] = {
      {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
      {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
      {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
      {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  // The masks repeat the matrix every 8 pixels. The added half centres the steps: 0 gives -0.492
  // and 63 gives +0.492, so dithering leaves the average brightness alone.
  return (kMatrix[y & 7][x & 7] + 0.5f) / 64.0f - 0.5f;
}

}  // namespace

std::vector<uint8_t> Canvas::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(px_.size() * 3);
  for (const Rgb& c : px_) {
    out.push_back(to_byte(c.r));
    out.push_back(to_byte(c.g));
    out.push_back(to_byte(c.b));
  }
  return out;
}

// Blurs along the rows into tmp, then down the columns back into the field. This equals averaging
// the full square, but takes 2 * (2 * radius + 1) reads a pixel instead of that width squared.
// Edge values repeat outwards, so the divisor is the same everywhere.
void Field::box_blur(int radius) {
  if (radius <= 0) return;
  std::vector<float> tmp(v_.size());
  const float norm = 1.0f / float(2 * radius + 1);
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) {
      float s = 0;
      for (int k = -radius; k <= radius; ++k) s += get(x + k, y);
      tmp[size_t(y) * width_ + x] = s * norm;
    }
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) {
      float s = 0;
      for (int k = -radius; k <= radius; ++k) {
        int yy = y + k < 0 ? 0 : (y + k >= height_ ? height_ - 1 : y + k);
        s += tmp[size_t(yy) * width_ + x];
      }
      v_[size_t(y) * width_ + x] = s * norm;
    }
}

namespace {

// Writes rows of pixels as PNG: RGB (3 bytes a pixel) or, with a palette,
// indices (1 byte a pixel).
void write_png_rows(const std::string& path, int width, int height, const uint8_t* data, const Palette* palette) {
  // Declared out here so that the bytes outlive the write call, which gets only a pointer to them.
  std::vector<uint8_t> entries;
  if (palette) entries = palette_bytes(*palette);
  std::string error;
  if (!vemo::platform::write_png_file(path, {width, height, data, palette ? entries.data() : nullptr}, &error))
    throw std::runtime_error(path + ": cannot write PNG: " + error);
}

}  // namespace

void write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
  // The cast comes first so that the whole product is computed in size_t, not int.
  if (rgb.size() != size_t(width) * height * 3) throw std::runtime_error(path + ": wrong pixel count");
  write_png_rows(path, width, height, rgb.data(), nullptr);
}

void write_indexed_png(const std::string& path, int width, int height, const std::vector<uint8_t>& indices,
                       const Palette& palette) {
  if (indices.size() != size_t(width) * height) throw std::runtime_error(path + ": wrong pixel count");
  write_png_rows(path, width, height, indices.data(), &palette);
}

void write_png(const std::string& path, const Canvas& canvas) {
  write_png(path, canvas.width(), canvas.height(), canvas.bytes());
}

float hash01(int32_t x, int32_t y, uint32_t seed) {
  uint32_t h = uint32_t(x) * 0x8da6b343u ^ uint32_t(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  // Keeps 24 bits, which a float holds exactly, so the largest result is 16777215 / 16777216 and
  // never rounds up to 1.
  return float(h >> 8) / 16777216.0f;
}

float value_noise(double x, double y, uint32_t seed, int period) {
  // floor, not a plain cast, so that negative places work too: -0.25 lies in cell -1 at 0.75.
  double fx = std::floor(x), fy = std::floor(y);
  int32_t ix = int32_t(fx), iy = int32_t(fy);
  float tx = float(x - fx), ty = float(y - fy);
  // Eases the fraction so that the slope is zero at lattice points and no creases show: 0.25
  // becomes 0.15625.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  auto h = [&](int32_t a, int32_t b) {
    if (period > 0) {
      // The remainder of a negative number is negative in C++, hence the second step: with period
      // 4, -1 becomes 3 and 4 becomes 0.
      a = ((a % period) + period) % period;
      b = ((b % period) + period) % period;
    }
    return hash01(a, b, seed);
  };
  float a = h(ix, iy), b = h(ix + 1, iy), c = h(ix, iy + 1), d = h(ix + 1, iy + 1);
  return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// octaves must be at least 1, since the sum is divided by the total amplitude (1.75 for three
// octaves).
float fbm(double x, double y, uint32_t seed, int octaves, int period) {
  float sum = 0, amp = 1, norm = 0;
  for (int o = 0; o < octaves; ++o) {
    sum += amp * value_noise(x, y, seed + uint32_t(o) * 101u, period);
    norm += amp;
    amp *= 0.5f;
    x *= 2;
    y *= 2;
    // The period grows with the coordinates, so every octave still tiles over the same stretch of
    // the picture.
    if (period > 0) period *= 2;
  }
  return sum / norm;
}

std::vector<uint8_t> map_to_palette(const Canvas& canvas, const Palette& palette,
                                    const std::array<bool, 256>& allowed, float spread) {
  std::vector<uint8_t> out(size_t(canvas.width()) * canvas.height());
  for (int y = 0; y < canvas.height(); ++y)
    for (int x = 0; x < canvas.width(); ++x) {
      // One offset for all three channels, so dithering shifts brightness and not hue. A spread of
      // 0.1 moves a pixel by at most about 0.049.
      float t = bayer(x, y) * spread;
      Rgb c = canvas.at(x, y) + Rgb{t, t, t};
      float best = std::numeric_limits<float>::max();
      int best_i = 0;
      for (int i = 0; i < 256; ++i) {
        if (!allowed[i]) continue;
        Rgb d = c - palette[i];
        // Weighted distance: the eye is most sensitive to green.
        float e = 0.30f * d.r * d.r + 0.59f * d.g * d.g + 0.11f * d.b * d.b;
        // On a tie the lower index wins. With no entry allowed, the result is index 0.
        if (e < best) {
          best = e;
          best_i = i;
        }
      }
      out[size_t(y) * canvas.width() + x] = uint8_t(best_i);
    }
  return out;
}

Palette vga_rounded(const Palette& palette) {
  Palette out;
  // 0.5 becomes step 32 of 63, then byte 128. Full white becomes 252, not 255.
  auto six = [](float v) { return float(std::lround(clamp01(v) * 63.0f) * 4) / 255.0f; };
  for (int i = 0; i < 256; ++i) out[i] = {six(palette[i].r), six(palette[i].g), six(palette[i].b)};
  return out;
}

std::vector<uint8_t> palette_bytes(const Palette& palette) {
  std::vector<uint8_t> out;
  for (const Rgb& c : palette) {
    out.push_back(to_byte(c.r));
    out.push_back(to_byte(c.g));
    out.push_back(to_byte(c.b));
  }
  return out;
}

}  // namespace vemo::showgen
