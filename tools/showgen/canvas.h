// Pictures are rendered in floating-point RGB (0..1 a channel) on a canvas
// of 320x200, then written as PNG for the kit to quantise, or mapped here to
// a palette of our own where a picture's palette order matters.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vemo::showgen {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

struct Rgb {
  float r = 0, g = 0, b = 0;
};

inline Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline Rgb operator-(Rgb a, Rgb b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
inline Rgb operator*(Rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }
inline Rgb operator*(Rgb a, Rgb b) { return {a.r * b.r, a.g * b.g, a.b * b.b}; }
inline Rgb mix(Rgb a, Rgb b, float t) { return a + (b - a) * t; }
inline float clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
inline float smoothstep(float e0, float e1, float x) {
  float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}
// Relative luminance of a display colour (Rec. 709 weights, gamma ignored).
inline float luma(Rgb c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
// A colour from 8-bit components.
inline Rgb rgb8(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

struct Vec3 {
  double x = 0, y = 0, z = 0;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec3 normalize(Vec3 a) {
  double l = std::sqrt(dot(a, a));
  return l > 0 ? a * (1 / l) : a;
}
inline Vec3 reflect(Vec3 d, Vec3 n) { return d - n * (2 * dot(d, n)); }

class Canvas {
 public:
  Canvas(int width = kWidth, int height = kHeight, Rgb fill = {})
      : width_(width), height_(height), px_(size_t(width) * height, fill) {}
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb& at(int x, int y) { return px_[size_t(y) * width_ + x]; }
  Rgb at(int x, int y) const { return px_[size_t(y) * width_ + x]; }
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
  // Blends c over the pixel with coverage a.
  void blend(int x, int y, Rgb c, float a) {
    if (inside(x, y)) at(x, y) = mix(at(x, y), c, clamp01(a));
  }
  // The 8-bit RGB bytes, rounded and clamped.
  std::vector<uint8_t> bytes() const;

 private:
  int width_, height_;
  std::vector<Rgb> px_;
};

// A grey-level (or coverage) map of the same shape.
class Field {
 public:
  Field(int width = kWidth, int height = kHeight, float fill = 0)
      : width_(width), height_(height), v_(size_t(width) * height, fill) {}
  int width() const { return width_; }
  int height() const { return height_; }
  float& at(int x, int y) { return v_[size_t(y) * width_ + x]; }
  float at(int x, int y) const { return v_[size_t(y) * width_ + x]; }
  // Clamped read, so that filters can look past the edges.
  float get(int x, int y) const {
    x = x < 0 ? 0 : (x >= width_ ? width_ - 1 : x);
    y = y < 0 ? 0 : (y >= height_ ? height_ - 1 : y);
    return at(x, y);
  }
  void box_blur(int radius);

 private:
  int width_, height_;
  std::vector<float> v_;
};

// Writes 8-bit RGB pixels (width * height * 3 bytes) as a PNG file; throws
// std::runtime_error naming the file on failure.
void write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);
void write_png(const std::string& path, const Canvas& canvas);

// Smooth value noise in [0, 1): a lattice of hashed values, interpolated.
// period (when non-zero) makes the noise tile with that lattice period.
float value_noise(double x, double y, uint32_t seed, int period = 0);
// Fractal sum of value noise: octaves of halving amplitude and doubling
// frequency, normalised to [0, 1).
float fbm(double x, double y, uint32_t seed, int octaves, int period = 0);
// A hash of lattice coordinates to [0, 1).
float hash01(int32_t x, int32_t y, uint32_t seed);

// A palette of 256 colours (8 bits a component in the picture file, 6 bits
// on the VGA: the kit keeps the top six bits).
using Palette = std::array<Rgb, 256>;

// Maps a picture to palette indices: ordered (Bayer) dithering of strength
// spread (in 0..1 units) and the nearest allowed entry. allowed[i] false
// keeps entry i out of the picture.
std::vector<uint8_t> map_to_palette(const Canvas& canvas, const Palette& palette,
                                    const std::array<bool, 256>& allowed, float spread);

// Rounds a palette to the 8-bit values a picture file carries, each a
// multiple of four so that the VGA's six bits keep the colour exactly.
Palette vga_rounded(const Palette& palette);

// Writes palette indices (width * height bytes) with their palette as a
// palette PNG, which the kit encodes keeping every index and colour.
void write_indexed_png(const std::string& path, int width, int height, const std::vector<uint8_t>& indices,
                       const Palette& palette);

// 768 bytes, 8-bit RGB, entry 0 first.
std::vector<uint8_t> palette_bytes(const Palette& palette);

}  // namespace vemo::showgen
