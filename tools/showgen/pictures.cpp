#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <utility>

#include "logo.h"

namespace vemo::showgen {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Renders a picture by sampling fn on an n x n grid inside every pixel.
Canvas supersample(const std::function<Rgb(double, double)>& fn, int n) {
  Canvas c;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      Rgb sum;
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) sum = sum + fn(x + (i + 0.5) / n, y + (j + 0.5) / n);
      c.at(x, y) = sum * (1.0f / float(n * n));
    }
  return c;
}

// A few stars: hashed positions, brightness falling with rarity.
void draw_stars(Canvas& c, uint32_t seed, int count, int max_y, float brightness) {
  for (int i = 0; i < count; ++i) {
    int x = int(hash01(i, 1, seed) * kWidth);
    int y = int(hash01(i, 2, seed) * max_y);
    float b = brightness * (0.3f + 0.7f * hash01(i, 3, seed) * hash01(i, 4, seed));
    c.blend(x, y, {1, 1, 1}, b);
    if (b > 0.6f * brightness) {
      c.blend(x + 1, y, {0.8f, 0.85f, 1}, b * 0.4f);
      c.blend(x - 1, y, {0.8f, 0.85f, 1}, b * 0.4f);
      c.blend(x, y + 1, {0.8f, 0.85f, 1}, b * 0.4f);
      c.blend(x, y - 1, {0.8f, 0.85f, 1}, b * 0.4f);
    }
  }
}

// A gradient through colour stops at positions 0..1.
Rgb gradient(std::initializer_list<std::pair<float, Rgb>> stops, float t) {
  auto it = stops.begin();
  if (t <= it->first) return it->second;
  for (auto prev = it++; it != stops.end(); prev = it++)
    if (t <= it->first) return mix(prev->second, it->second, (t - prev->first) / (it->first - prev->first));
  return (stops.end() - 1)->second;
}

// A ramp palette: each ramp is eight entries from dark to bright through a
// colour, at the fixed levels below. Levels 0-3 and 4-7 are far apart, so
// that entry k and entry k + 4 of a ramp always contrast.
constexpr float kRampLevels[8] = {0.03f, 0.12f, 0.21f, 0.30f, 0.78f, 0.86f, 0.93f, 1.0f};

Rgb ramp_colour(Rgb hue, float t) {
  if (t <= 0.5f) return hue * (t / 0.5f);
  return mix(hue, {1, 1, 1}, (t - 0.5f) / 0.5f);
}

}  // namespace

// ---------------------------------------------------------------------------
// First intro picture: sunset over a grid.

Canvas render_sunset() {
  const double horizon = 128;
  const double sun_x = 160, sun_y = 92, sun_r = 52;
  auto ridge = [](double x, uint32_t seed, double base, double amp) {
    return base - amp * fbm(x / 70.0, 0.5, seed, 5);
  };
  Canvas c = supersample(
      [&](double x, double y) -> Rgb {
        if (y < horizon) {
          float t = float(y / horizon);
          Rgb sky = gradient({{0.0f, rgb8(10, 4, 40)},
                              {0.45f, rgb8(70, 16, 100)},
                              {0.75f, rgb8(200, 40, 110)},
                              {1.0f, rgb8(255, 150, 70)}},
                             t);
          double dx = x - sun_x, dy = y - sun_y;
          double d = std::sqrt(dx * dx + dy * dy);
          // Glow around the sun.
          sky = sky + rgb8(255, 90, 60) * float(0.35 * std::exp(-std::max(0.0, d - sun_r) / 30.0));
          if (d < sun_r) {
            // The sun: yellow at the top to hot pink below, cut by bands
            // that widen towards the horizon.
            double v = (y - (sun_y - sun_r)) / (2 * sun_r);
            Rgb sun = gradient({{0.0f, rgb8(255, 250, 140)}, {0.55f, rgb8(255, 160, 60)}, {1.0f, rgb8(255, 40, 120)}},
                               float(v));
            bool cut = false;
            if (v > 0.45) {
              double band = std::fmod((v - 0.45) * 40.0, 4.0);
              cut = band < (v - 0.45) * 5.5;
            }
            if (!cut) sky = mix(sky, sun, float(std::min(1.0, sun_r - d)));
          }
          // Two ranges of hills in front of the sun.
          double far = ridge(x, 7, horizon - 8, 40);
          double near = ridge(x + 500, 9, horizon + 2, 34);
          if (y > far) sky = mix(rgb8(90, 20, 90), rgb8(50, 10, 70), float((y - far) / 30.0));
          if (y > near) sky = mix(rgb8(30, 6, 45), rgb8(14, 2, 24), float((y - near) / 20.0));
          return sky;
        }
        // The plain: a glowing grid running to the horizon.
        double dy = y - horizon;
        double z = 60.0 / dy;  // depth of this row
        double wx = (x - 160) * z / 40.0;
        double wz = z;
        double fw = z / 40.0;  // a pixel's size on the ground
        auto line = [](double v, double width) {
          double d = std::abs(v - std::round(v));
          return std::max(0.0, 1.0 - d / width);
        };
        double g = std::max(line(wx, std::max(0.03, fw * 0.9)), line(wz, std::max(0.03, fw * z * 0.6)));
        float fade = float(std::exp(-z / 8.0));
        Rgb ground = mix(rgb8(30, 0, 40), rgb8(12, 0, 20), float(std::min(1.0, dy / 70.0)));
        // The sun's reflection: a shimmering column under it.
        double rx = std::abs(x - sun_x) / (sun_r * (0.6 + 0.4 * dy / 70.0));
        float shimmer = float(0.5 + 0.5 * std::sin(dy * dy * 0.08));
        if (rx < 1) ground = ground + rgb8(255, 90, 80) * float((1 - rx) * (1 - rx) * shimmer * 0.6 * std::exp(-dy / 40.0));
        Rgb lines = mix(rgb8(255, 60, 200), rgb8(255, 180, 240), float(g));
        return mix(ground, lines, float(g * (0.35 + 0.65 * fade)));
      },
      3);
  draw_stars(c, 11, 120, 60, 0.8f);
  return c;
}

// ---------------------------------------------------------------------------
// Second intro picture: mirror balls, ray-traced.

namespace {

struct Sphere {
  Vec3 centre;
  double radius;
  Rgb colour;
  double mirror;  // share of the reflection
};

const Sphere kSpheres[] = {
    {{0.0, 1.25, 0.0}, 1.25, rgb8(230, 230, 240), 0.85},
    {{-2.4, 0.75, 1.2}, 0.75, rgb8(230, 40, 40), 0.35},
    {{2.3, 0.85, 0.9}, 0.85, rgb8(40, 90, 240), 0.35},
    {{1.2, 0.4, -1.7}, 0.4, rgb8(250, 190, 40), 0.5},
    {{-1.1, 0.3, -2.1}, 0.3, rgb8(60, 220, 90), 0.4},
};
const Vec3 kLight = normalize({-0.6, 0.8, -0.5});

Rgb sky_colour(Vec3 d) {
  double up = std::max(0.0, d.y);
  Rgb sky = mix(rgb8(255, 200, 170), rgb8(30, 60, 170), float(std::pow(up, 0.45)));
  double sun = std::max(0.0, dot(d, kLight));
  return sky + rgb8(255, 240, 200) * float(std::pow(sun, 200.0) * 2.0 + std::pow(sun, 8.0) * 0.2);
}

bool hit_sphere(const Sphere& s, Vec3 o, Vec3 d, double& t) {
  Vec3 oc = o - s.centre;
  double b = dot(oc, d), c = dot(oc, oc) - s.radius * s.radius;
  double disc = b * b - c;
  if (disc < 0) return false;
  double q = std::sqrt(disc);
  t = -b - q;
  if (t < 1e-4) t = -b + q;
  return t > 1e-4;
}

Rgb trace(Vec3 o, Vec3 d, int depth) {
  double best = 1e30;
  const Sphere* hit = nullptr;
  for (const Sphere& s : kSpheres) {
    double t;
    if (hit_sphere(s, o, d, t) && t < best) {
      best = t;
      hit = &s;
    }
  }
  double tp = d.y < 0 ? -o.y / d.y : 1e30;
  if (!hit && tp >= 1e30) return sky_colour(d);
  auto shadow = [&](Vec3 p) {
    for (const Sphere& s : kSpheres) {
      double t;
      if (hit_sphere(s, p, kLight, t)) return 0.35;
    }
    return 1.0;
  };
  if (hit && best < tp) {
    Vec3 p = o + d * best;
    Vec3 n = normalize(p - hit->centre);
    double diff = std::max(0.0, dot(n, kLight)) * shadow(p + n * 1e-3);
    Vec3 r = reflect(d, n);
    double specular = std::pow(std::max(0.0, dot(r, kLight)), 60.0);
    Rgb local = hit->colour * float(0.15 + 0.85 * diff);
    Rgb refl = depth > 0 ? trace(p + n * 1e-3, r, depth - 1) : sky_colour(r);
    return mix(local, refl * hit->colour, float(hit->mirror)) + Rgb{1, 1, 1} * float(specular);
  }
  // The checkered plain, fading into the haze of the horizon.
  Vec3 p = o + d * tp;
  bool odd = (int(std::floor(p.x)) + int(std::floor(p.z))) & 1;
  Rgb tile = odd ? rgb8(240, 240, 230) : rgb8(150, 20, 60);
  double diff = std::max(0.0, kLight.y) * shadow(p + Vec3{0, 1e-3, 0});
  Rgb local = tile * float(0.25 + 0.75 * diff);
  Rgb refl = depth > 0 ? trace(p + Vec3{0, 1e-3, 0}, reflect(d, {0, 1, 0}), depth - 1) : sky_colour(d);
  Rgb ground = mix(local, refl, 0.2f);
  float haze = float(1 - std::exp(-tp / 28.0));
  return mix(ground, sky_colour({d.x, 0.0, d.z}), haze);
}

}  // namespace

Canvas render_spheres() {
  const Vec3 eye{0.4, 2.0, -6.5}, at{0, 0.9, 0};
  const Vec3 fwd = normalize(at - eye);
  const Vec3 right = normalize(cross({0, 1, 0}, fwd));
  const Vec3 up = cross(fwd, right);
  return supersample(
      [&](double x, double y) {
        // Square pixels on a 4:3 screen are 1.2 times taller than wide.
        double u = (x - 160) / 160.0 * 0.75, v = -(y - 100) / 160.0 * 0.75 * 1.2;
        return trace(eye, normalize(fwd + right * u + up * v), 4);
      },
      2);
}

// ---------------------------------------------------------------------------
// Third intro picture: a voxel landscape.

Canvas render_landscape() {
  constexpr int kMap = 512;
  std::vector<float> height(kMap * kMap);
  std::vector<Rgb> colour(kMap * kMap);
  const float water = 0.36f;
  for (int y = 0; y < kMap; ++y)
    for (int x = 0; x < kMap; ++x) {
      float h = fbm(x / 64.0, y / 64.0, 3, 7, 8);
      h = std::pow(h, 1.6f) * 1.7f;
      height[y * kMap + x] = h;
    }
  for (int y = 0; y < kMap; ++y)
    for (int x = 0; x < kMap; ++x) {
      float h = height[y * kMap + x];
      float hx = height[y * kMap + (x + 1) % kMap] - height[y * kMap + (x + kMap - 1) % kMap];
      float hy = height[((y + 1) % kMap) * kMap + x] - height[((y + kMap - 1) % kMap) * kMap + x];
      float light = clamp01(0.6f + (hx * 0.7f - hy * 0.4f) * 18.0f);
      Rgb c;
      if (h < water) {
        c = mix(rgb8(20, 40, 110), rgb8(40, 90, 160), h / water);
        light = 0.9f;
      } else if (h < water + 0.03f) {
        c = rgb8(210, 190, 120);
      } else if (h < 0.62f) {
        c = mix(rgb8(60, 130, 40), rgb8(30, 80, 30), (h - water) / (0.62f - water));
      } else if (h < 0.95f) {
        c = mix(rgb8(110, 90, 70), rgb8(150, 135, 120), (h - 0.62f) / 0.33f);
      } else {
        c = rgb8(245, 245, 250);
      }
      colour[y * kMap + x] = c * light;
      if (h < water) height[y * kMap + x] = water;
    }
  Canvas c;
  const double horizon = 70;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      float t = float(y) / float(horizon + 40);
      Rgb sky = gradient({{0.0f, rgb8(20, 30, 90)}, {0.6f, rgb8(170, 90, 130)}, {1.0f, rgb8(255, 170, 90)}}, t);
      double dx = x - 220.0, dy = y - (horizon - 12);
      double d = std::sqrt(dx * dx + dy * dy * 1.4);
      sky = sky + rgb8(255, 200, 120) * float(std::exp(-d / 18.0) * 0.9);
      if (d < 9) sky = rgb8(255, 245, 200);
      c.at(x, y) = sky;
    }
  // Columns are drawn front to back; each remembers the highest pixel it
  // has filled, so nearer hills hide what lies behind them.
  const double cam_x = 300, cam_y = 40, cam_h = 70, angle = 2.4, scale = 150, lift = 70;
  const Rgb fog = rgb8(230, 150, 110);
  for (int x = 0; x < kWidth; ++x) {
    double ray = angle + (x - 160) / 160.0 * 0.6;
    double sx = std::sin(ray), cy = std::cos(ray);
    int top = kHeight;
    for (double z = 2; z < 600; z += 0.2 + z * 0.008) {
      double mx = cam_x + sx * z, my = cam_y + cy * z;
      int ix = ((int(std::floor(mx)) % kMap) + kMap) % kMap, iy = ((int(std::floor(my)) % kMap) + kMap) % kMap;
      double h = height[iy * kMap + ix] * lift;
      int sy = int((cam_h - h) / z * scale + horizon);
      if (sy < top) {
        float f = float(1 - std::exp(-z / 220.0));
        Rgb col = mix(colour[iy * kMap + ix], fog, f);
        for (int yy = std::max(0, sy); yy < top; ++yy) c.at(x, yy) = col;
        top = std::max(0, sy);
      }
    }
  }
  return c;
}

// ---------------------------------------------------------------------------
// The title picture.

Palette title_palette() {
  // Sixteen colours, each as a full ramp and as a softer, greyer ramp.
  const Rgb hues[16] = {
      rgb8(178, 178, 178), rgb8(115, 128, 190), rgb8(40, 64, 230),  rgb8(76, 150, 255),
      rgb8(25, 230, 255),  rgb8(128, 50, 230),  rgb8(180, 64, 190), rgb8(255, 50, 180),
      rgb8(255, 115, 150), rgb8(255, 50, 40),   rgb8(255, 128, 25), rgb8(255, 180, 50),
      rgb8(255, 240, 76),  rgb8(150, 90, 50),   rgb8(25, 180, 150), rgb8(76, 230, 76),
  };
  Palette p;
  for (int r = 0; r < 32; ++r) {
    Rgb hue = hues[r % 16];
    if (r >= 16) hue = mix(hue, Rgb{1, 1, 1} * luma(hue), 0.55f);
    for (int k = 0; k < 8; ++k) p[r * 8 + k] = ramp_colour(hue, kRampLevels[k]);
  }
  p[0] = {0, 0, 0};
  return vga_rounded(p);
}

IndexedPicture render_title(const Fonts& fonts) {
  const double horizon = 150;
  Canvas c = supersample(
      [&](double x, double y) -> Rgb {
        if (y < horizon) {
          float t = float(y / horizon);
          return gradient({{0.0f, rgb8(4, 4, 20)},
                           {0.55f, rgb8(14, 10, 50)},
                           {0.85f, rgb8(50, 12, 70)},
                           {1.0f, rgb8(80, 20, 70)}},
                          t);
        }
        double dy = y - horizon;
        double z = 40.0 / dy;
        double wx = (x - 160) * z / 40.0, wz = z;
        double fw = z / 40.0;
        auto line = [](double v, double width) {
          double d = std::abs(v - std::round(v));
          return std::max(0.0, 1.0 - d / width);
        };
        double g = std::max(line(wx, std::max(0.04, fw)), line(wz, std::max(0.04, fw * z * 0.7)));
        float fade = float(std::exp(-z / 6.0));
        return mix(rgb8(8, 2, 20), rgb8(40, 220, 255), float(g * fade));
      },
      3);
  Field mask = text_mask(fonts.bold(), "VEMO", 88, 160, 118, 4);
  draw_chrome(c, mask, 6, chrome_environment);
  IndexedPicture pic;
  pic.palette = title_palette();
  // The picture keeps to the dark half of every ramp, so that text typed
  // anywhere on it comes out in the bright half: light letters over a
  // deep picture, readable on the logo as on the sky.
  std::array<bool, 256> allowed;
  for (int i = 0; i < 256; ++i) allowed[i] = (i & 4) == 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) c.at(x, y) = c.at(x, y) * 0.6f;
  pic.indices = map_to_palette(c, pic.palette, allowed, 0.05f);
  // Stars are the one exception: single bright points whose letters
  // simply pass over them dark.
  for (int i = 0; i < 90; ++i) {
    int x = int(hash01(i, 1, 5) * kWidth), y = int(hash01(i, 2, 5) * 140);
    bool near_letters = false;
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -3; dx <= 3; ++dx) near_letters = near_letters || mask.get(x + dx, y + dy) > 0;
    if (near_letters || hash01(i, 3, 5) < 0.4f) continue;
    pic.indices[size_t(y) * kWidth + x] = uint8_t(hash01(i, 4, 5) < 0.5f ? 6 : 7);
  }
  return pic;
}

// ---------------------------------------------------------------------------
// Ground of the dot field: a ringed planet.

namespace {

// Entries 64-127 belong to the dots; 0 is the black they are drawn on.
bool planet_entry_free(int i) { return i != 0 && (i < 64 || i > 127); }

}  // namespace

IndexedPicture render_planet() {
  Palette p{};
  // 1-63: the planet's warm bands; 128-191: the ring's and the moons' ice;
  // 192-223: stars and a cool rim light; 224-255: the nebula in the
  // corners. Nothing is darker than a faint ember, so no shape is ever
  // taken for the black of space.
  for (int k = 0; k < 63; ++k) {
    float t = 0.06f + 0.94f * float(k) / 62.0f;
    p[1 + k] = k < 32 ? ramp_colour(rgb8(230, 140, 60), t) : ramp_colour(rgb8(200, 80, 40), t);
  }
  for (int k = 0; k < 64; ++k) p[128 + k] = ramp_colour(rgb8(140, 170, 220), 0.08f + 0.92f * float(k) / 63.0f);
  for (int k = 0; k < 32; ++k) p[192 + k] = ramp_colour(rgb8(90, 200, 255), 0.06f + 0.94f * float(k) / 31.0f);
  for (int k = 0; k < 32; ++k) p[224 + k] = ramp_colour(rgb8(150, 60, 200), 0.08f + 0.8f * float(k) / 31.0f);
  // What the dot field writes over 64-127: its own blue-to-white ramp.
  for (int i = 0; i < 64; ++i) p[64 + i] = {i / 63.0f, i / 63.0f, (i / 2 + 32) / 63.0f};
  p = vga_rounded(p);

  const double cx = 160, cy = 100, radius = 46;
  const double tilt = 0.32;  // the ring's ellipse: height over width
  const Vec3 sun = normalize({-0.8, -0.35, 0.5});
  // Two moons that the dots pass behind, and a storm in the bands.
  struct Moon {
    double x, y, r;
  };
  const Moon moons[] = {{52, 40, 10}, {272, 156, 6}};
  const double storm_x = 0.28, storm_y = 0.3;
  auto in_ring = [&](double dx, double dy) {
    double rr = std::sqrt(dx * dx + (dy / tilt) * (dy / tilt));
    return rr > 1.35 && rr < 2.15 && !(rr > 1.72 && rr < 1.78);
  };
  // The wisps of a nebula, in the corners only, away from where the dots
  // swing: 0 where there is none.
  auto nebula = [&](double x, double y) {
    double ex = (x - cx) / 150.0, ey = (y - cy) / 100.0;
    double away = ex * ex + ey * ey - 1.15;
    if (away <= 0) return 0.0;
    double d = fbm(x / 55.0, y / 40.0, 41, 5) - 0.75 + std::min(0.4, away * 1.5);
    return d > 0.08 ? std::min(1.0, (d - 0.08) * 2.2) : 0.0;
  };
  std::vector<uint8_t> mask(kWidth * kHeight, 0);  // 1 where a shape covers
  Canvas c = supersample(
      [&](double x, double y) -> Rgb {
        double dx = (x - cx) / radius, dy = (y - cy) / radius;
        double d2 = dx * dx + dy * dy;
        // The ring lies in a tilted plane; its near half crosses in front.
        double rr = std::sqrt(dx * dx + (dy / tilt) * (dy / tilt));
        bool ring = in_ring(dx, dy);
        bool in_front = dy > 0;
        auto ring_colour = [&] {
          float band = 0.55f + 0.45f * float(std::sin(rr * 40.0) * 0.5 + 0.5);
          float shade = in_front ? 1.0f : 0.75f;
          // The planet's shadow falls across the far side of the ring.
          if (!in_front && dx > 0.2 && dx < 1.1) shade *= 0.45f;
          return ramp_colour(rgb8(140, 170, 220), 0.25f + 0.6f * band * shade);
        };
        if (ring && in_front) return ring_colour();
        if (d2 < 1) {
          double z = std::sqrt(1 - d2);
          Vec3 n{dx, dy, z};
          // Lit from the right, a little from below and from the front.
          double lit = std::max(0.0, -dot(n, Vec3{sun.x, sun.y, -sun.z}));
          double lat = dy * 5.0 + 0.4 * std::sin(dx * 3.0) + 0.25 * fbm(dx * 3, dy * 9, 5, 3);
          float band = float(0.5 + 0.5 * std::sin(lat * 2.3) * 0.8 + 0.2 * fbm(dx * 4, dy * 14, 17, 4));
          Rgb base = band > 0.55f ? rgb8(230, 140, 60) : rgb8(200, 80, 40);
          float t = float(0.12 + 0.8 * lit * (0.7 + 0.3 * band));
          // A great storm, an oval of pale swirls.
          double sx = (dx - storm_x) / 0.22, sy = (dy - storm_y) / 0.1;
          double storm = sx * sx + sy * sy;
          if (storm < 1) {
            double swirl = std::sin(std::atan2(sy, sx) * 3 + storm * 9);
            base = rgb8(200, 80, 40);
            t = std::min(0.95f, t * float(1.15 + 0.15 * swirl));
          }
          // The ring's shadow, a dark band across the lit face.
          if (in_ring(dx + 0.28, dy - 0.16) && dy < 0.25) t *= 0.5f;
          Rgb col = ramp_colour(base, std::min(0.95f, t));
          // A cool rim of atmosphere along the night side's edge.
          float rim = float(std::pow(1 - z, 3.0) * std::max(0.0, -dx));
          return col + rgb8(90, 200, 255) * (rim * 0.6f);
        }
        if (ring) return ring_colour();
        for (const Moon& m : moons) {
          double mx = (x - m.x) / m.r, my = (y - m.y) / m.r;
          double m2 = mx * mx + my * my;
          if (m2 < 1) {
            Vec3 n{mx, my, std::sqrt(1 - m2)};
            double lit = std::max(0.0, -dot(n, Vec3{sun.x, sun.y, -sun.z}));
            float crater = float(0.85 + 0.15 * fbm(mx * 3 + m.x, my * 3, 9, 3));
            return ramp_colour(rgb8(150, 160, 175), float(0.14 + 0.7 * lit) * crater);
          }
        }
        if (double n = nebula(x, y); n > 0) return ramp_colour(rgb8(150, 60, 200), float(0.1 + 0.5 * n));
        return {0, 0, 0};
      },
      3);
  // Which pixels a shape covers decides index 0 exactly: everything else is
  // space. Sampled at the pixel centre with the same geometry.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double dx = (px - cx) / radius, dy = (py - cy) / radius;
      bool covered = in_ring(dx, dy) || dx * dx + dy * dy < 1 || nebula(px, py) > 0;
      for (const Moon& m : moons) covered = covered || (px - m.x) * (px - m.x) + (py - m.y) * (py - m.y) < m.r * m.r;
      if (covered) mask[y * kWidth + x] = 1;
    }
  std::array<bool, 256> allowed;
  for (int i = 0; i < 256; ++i) allowed[i] = planet_entry_free(i);
  IndexedPicture pic;
  pic.palette = p;
  pic.indices = map_to_palette(c, p, allowed, 0.05f);
  for (size_t i = 0; i < mask.size(); ++i)
    if (!mask[i]) pic.indices[i] = 0;
  // A few distant stars in the corners, away from where the dots swing.
  for (int i = 0; i < 60; ++i) {
    int x = int(hash01(i, 1, 23) * kWidth), y = int(hash01(i, 2, 23) * kHeight);
    double ex = (x - cx) / 150.0, ey = (y - cy) / 100.0;
    if (ex * ex + ey * ey < 1.1) continue;
    pic.indices[y * kWidth + x] = uint8_t(208 + int(hash01(i, 3, 23) * 15));
  }
  return pic;
}

// ---------------------------------------------------------------------------
// The tile scatter's picture: a checkered ball in a grid room.

IndexedPicture render_ball_room() {
  Palette p{};
  // 0: black (the holes); 1-63: the grid's grey; 64-127: purple lines;
  // 128-191: the ball's red; 192-255: the ball's white.
  for (int k = 0; k < 63; ++k) p[1 + k] = ramp_colour(rgb8(170, 170, 180), 0.1f + 0.8f * float(k) / 62.0f);
  for (int k = 0; k < 64; ++k) p[64 + k] = ramp_colour(rgb8(150, 40, 170), 0.15f + 0.75f * float(k) / 63.0f);
  for (int k = 0; k < 64; ++k) p[128 + k] = ramp_colour(rgb8(230, 20, 30), 0.08f + 0.9f * float(k) / 63.0f);
  for (int k = 0; k < 64; ++k) p[192 + k] = ramp_colour(rgb8(235, 235, 240), 0.1f + 0.9f * float(k) / 63.0f);
  p = vga_rounded(p);

  // The ball sits in the tile's corner; the same kind of ball, smaller,
  // waits at the far side of the room.
  const double bx = 50, by = 30, br = 26;
  auto grid = [&](double x, double y) -> Rgb {
    const double floor_y = 120;
    Rgb wall = rgb8(170, 170, 180);
    Rgb line = rgb8(150, 40, 170);
    if (y < floor_y) {
      double gx = std::fmod(x, 16.0), gy = std::fmod(y, 16.0);
      bool on = gx < 1.5 || gy < 1.5;
      return on ? line : wall * 0.95f;
    }
    double dy = y - floor_y;
    double z = 400.0 / (dy + 4);
    double wx = (x - 160) * z / 400.0 * 2.5, wz = z / 4.0;
    double lx = std::abs(wx - std::round(wx)), lz = std::abs(wz - std::round(wz));
    // A line is about a pixel wide wherever it lies on the floor.
    double px_x = z / 400.0 * 2.5, px_z = z * z / 1600.0;
    float on = float(std::max(lx < px_x * 0.7 ? 1.0 : 0.0, lz < px_z * 0.7 ? 1.0 : 0.0));
    float far = float(std::min(1.0, px_z * 0.8));
    Rgb floor_colour = mix(mix(wall, line, on), mix(wall, line, 0.55f), far);
    float shade = float(0.55 + 0.45 * std::min(1.0, dy / 80.0));
    return floor_colour * shade;
  };
  auto ball = [&](double x, double y, double cx, double cy, double r, double spin, Rgb& out) {
    double dx = (x - cx) / r, dy = (y - cy) / r;
    double d2 = dx * dx + dy * dy;
    if (d2 >= 1) return false;
    double z = std::sqrt(1 - d2);
    // Turn the surface point about a tilted axis, then checker it by
    // latitude and longitude.
    const double tilt = 0.35;
    double px = dx * std::cos(tilt) - dy * std::sin(tilt), py = dx * std::sin(tilt) + dy * std::cos(tilt);
    double lon = std::atan2(px, z) + spin, lat = std::asin(std::max(-1.0, std::min(1.0, py)));
    bool red = (int(std::floor(lon / (kPi / 8) + 100)) + int(std::floor(lat / (kPi / 8) + 100))) & 1;
    Vec3 n{dx, dy, z};
    double lit = std::max(0.0, dot(n, normalize({-0.5, -0.6, 0.7})));
    double specular = std::pow(lit, 40.0);
    Rgb base = red ? rgb8(230, 20, 30) : rgb8(235, 235, 240);
    out = base * float(0.3 + 0.7 * lit) + Rgb{1, 1, 1} * float(specular * 0.7);
    return true;
  };
  Canvas c = supersample(
      [&](double x, double y) -> Rgb {
        Rgb col;
        if (ball(x, y, bx, by, br, 0.3, col)) return col;
        if (ball(x, y, 255, 112, 40, 1.1, col)) return col;
        Rgb g = grid(x, y);
        // Soft shadows on the wall, to the lower right of each ball.
        auto shade = [&](double cx, double cy, double r) {
          double sx = (x - cx - r * 0.45) / r, sy = (y - cy - r * 0.3) / r;
          return float(std::max(0.0, 1 - std::sqrt(sx * sx + sy * sy)) * 1.6);
        };
        float s = std::min(0.6f, shade(bx, by, br) + shade(255, 112, 40));
        // The big ball's shadow on the floor beneath it.
        if (y > 120) {
          double fx = (x - 268) / 46.0, fy = (y - 172) / 9.0;
          s = std::max(s, float(std::max(0.0, 1 - std::sqrt(fx * fx + fy * fy)) * 1.4) * 0.6f);
        }
        return g * (1 - s);
      },
      3);
  std::array<bool, 256> allowed;
  allowed.fill(true);
  allowed[0] = false;
  IndexedPicture pic;
  pic.palette = p;
  pic.indices = map_to_palette(c, p, allowed, 0.04f);
  return pic;
}

// ---------------------------------------------------------------------------
// The final picture.

Canvas render_finale(const Fonts& fonts) {
  const double pcx = 160, pcy = 520, pr = 400;  // a planet far below the frame
  Canvas c = supersample(
      [&](double x, double y) -> Rgb {
        double dx = x - pcx, dy = (y - pcy) * 1.0;
        double d = std::sqrt(dx * dx + dy * dy);
        Rgb space = mix(rgb8(2, 2, 12), rgb8(10, 10, 40), float(y / 200.0));
        // Dawn breaking over the rim, brightest at its top.
        double rim = d - pr;
        float glow = float(std::exp(-std::abs(rim) / 9.0)) * float(std::exp(-std::abs(dx) / 140.0));
        if (rim < 0) {
          double depth = -rim / 60.0;
          Rgb ground = mix(rgb8(40, 90, 170), rgb8(6, 10, 30), float(std::min(1.0, depth)));
          float cloud = fbm(x / 30.0, y / 8.0, 41, 5);
          ground = mix(ground, rgb8(200, 210, 230), smoothstep(0.55f, 0.8f, cloud) * float(std::exp(-depth)));
          return ground + rgb8(255, 170, 90) * (glow * 0.9f);
        }
        Rgb col = space + rgb8(100, 170, 255) * (glow * 0.8f) + rgb8(255, 150, 80) * (glow * glow * 0.7f);
        // The sun just coming up.
        double sx = x - 160, sy = (y - 119) * 1.2;
        double sd = std::sqrt(sx * sx + sy * sy);
        col = col + rgb8(255, 230, 180) * float(std::exp(-sd / 6.0) * 1.5 + std::exp(-std::abs(sy) / 1.5) *
                                                                                 std::exp(-std::abs(sx) / 90.0) * 0.5);
        return col;
      },
      2);
  draw_stars(c, 77, 140, 110, 0.9f);
  Field end = text_mask(fonts.bold(), "THE END", 46, 160, 72, 3);
  draw_chrome(c, end, 4, chrome_environment);
  return c;
}

}  // namespace vemo::showgen
