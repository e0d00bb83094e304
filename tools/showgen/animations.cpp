#include "animations.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vemo::showgen {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The torus's glow, as a part of the screen's width and height from its
// centre.
constexpr double kGlowRadius = 0.36;

// The tunnel is seen through a letterbox: rows above and below it stay
// black, so that no frame changes more pixels than the show draws in one
// retrace at the vintage speed (320 x 120 = 38400 of 40000).
constexpr int kTunnelTop = 40, kTunnelBottom = 160;

// Halves a canvas rendered at twice the size (2 x 2 samples a pixel).
Canvas downsample(const Canvas& big) {
  Canvas c(big.width() / 2, big.height() / 2);
  for (int y = 0; y < c.height(); ++y)
    for (int x = 0; x < c.width(); ++x)
      c.at(x, y) = (big.at(2 * x, 2 * y) + big.at(2 * x + 1, 2 * y) + big.at(2 * x, 2 * y + 1) +
                    big.at(2 * x + 1, 2 * y + 1)) *
                   0.25f;
  return c;
}

struct Vertex {
  double sx, sy, z;  // screen position (2x scale) and depth
  Vec3 n;            // normal, in view space
  double u, v;       // place on the torus, in turns
};

Rgb torus_shade(const Vertex& p) {
  const Vec3 light = normalize({-0.5, 0.7, -0.6});
  Vec3 n = normalize(p.n);
  double diff = std::max(0.0, dot(n, light));
  Vec3 r = reflect(Vec3{0, 0, 1}, n);
  double specular = std::pow(std::max(0.0, dot(r, light)), 30.0);
  // Sixteen segments around the ring, alternately gold and deep blue, with
  // a thin dark seam between them.
  double su = p.u * 16, sv = p.v * 8;
  bool gold = (int(std::floor(su)) + int(std::floor(sv))) & 1;
  Rgb base = gold ? Rgb{1.0f, 0.72f, 0.22f} : Rgb{0.2f, 0.35f, 0.95f};
  double seam = std::min(std::abs(su - std::round(su)), std::abs(sv - std::round(sv)));
  if (seam < 0.04) base = base * 0.35f;
  return base * float(0.12 + 0.88 * diff) + Rgb{1, 1, 1} * float(specular * 0.9);
}

}  // namespace

Canvas render_torus_frame(int f, int count) {
  const int W = kWidth * 2, H = kHeight * 2;
  // The unchanging ground: a violet glow behind the torus that fades to
  // black, so that most of the screen is black (index 0) and the first
  // frame, drawn over the black screen of the mode set, writes few pixels.
  Canvas ground(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double dx = (x - W / 2.0) / W, dy = (y - H / 2.0) / H;
      double r2 = (dx * dx + dy * dy) / (kGlowRadius * kGlowRadius);
      float g = float(r2 < 1 ? (1 - r2) * (1 - r2) : 0.0);
      ground.at(x, y) = Rgb{0.30f, 0.10f, 0.40f} * g;
    }
  // Stars, two pixels square at this size, so that each is one on screen.
  for (int i = 0; i < 70; ++i) {
    int x = int(hash01(i, 1, 31) * kWidth) * 2, y = int(hash01(i, 2, 31) * kHeight) * 2;
    float b = 0.3f + 0.7f * hash01(i, 3, 31);
    for (int k = 0; k < 4; ++k) ground.at(x + (k & 1), y + (k >> 1)) = ground.at(x, y) + Rgb{b, b, b};
  }
  constexpr int kRing = 48, kTube = 24;
  const double R = 1.0, r = 0.42, focal = 420.0, distance = 3.6;
  {
    // Both turns complete over the loop, so the last frame leads into the
    // first without a jump.
    double a = 2 * kPi * f / count, b = 4 * kPi * f / count;
    auto rotate = [&](Vec3 p) {
      Vec3 q{p.x, p.y * std::cos(a) - p.z * std::sin(a), p.y * std::sin(a) + p.z * std::cos(a)};
      return Vec3{q.x * std::cos(b) + q.z * std::sin(b), q.y, -q.x * std::sin(b) + q.z * std::cos(b)};
    };
    std::vector<Vertex> mesh;
    for (int i = 0; i <= kRing; ++i)
      for (int j = 0; j <= kTube; ++j) {
        double u = double(i) / kRing, v = double(j) / kTube;
        double cu = std::cos(2 * kPi * u), su = std::sin(2 * kPi * u);
        double cv = std::cos(2 * kPi * v), sv = std::sin(2 * kPi * v);
        Vec3 p{(R + r * cv) * cu, (R + r * cv) * su, r * sv};
        Vec3 n{cv * cu, cv * su, sv};
        p = rotate(p);
        n = rotate(n);
        double z = p.z + distance;
        // Pixels are 1.2 times taller than wide on the 4:3 screen.
        mesh.push_back({W / 2.0 + p.x * focal / z, H / 2.0 - p.y * focal / z / 1.2, z, n, u, v});
      }
    Canvas big = ground;
    std::vector<double> depth(size_t(W) * H, std::numeric_limits<double>::max());
    auto triangle = [&](const Vertex& A, const Vertex& B, const Vertex& C) {
      double area = (B.sx - A.sx) * (C.sy - A.sy) - (B.sy - A.sy) * (C.sx - A.sx);
      if (std::abs(area) < 1e-9) return;
      int x0 = std::max(0, int(std::floor(std::min({A.sx, B.sx, C.sx}))));
      int x1 = std::min(W - 1, int(std::ceil(std::max({A.sx, B.sx, C.sx}))));
      int y0 = std::max(0, int(std::floor(std::min({A.sy, B.sy, C.sy}))));
      int y1 = std::min(H - 1, int(std::ceil(std::max({A.sy, B.sy, C.sy}))));
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
          double px = x + 0.5, py = y + 0.5;
          double w0 = ((B.sx - px) * (C.sy - py) - (B.sy - py) * (C.sx - px)) / area;
          double w1 = ((C.sx - px) * (A.sy - py) - (C.sy - py) * (A.sx - px)) / area;
          double w2 = 1 - w0 - w1;
          if (w0 < 0 || w1 < 0 || w2 < 0) continue;
          double z = w0 * A.z + w1 * B.z + w2 * C.z;
          double& d = depth[size_t(y) * W + x];
          if (z >= d) continue;
          d = z;
          Vertex p{px, py, z, A.n * w0 + B.n * w1 + C.n * w2, w0 * A.u + w1 * B.u + w2 * C.u,
                   w0 * A.v + w1 * B.v + w2 * C.v};
          big.at(x, y) = torus_shade(p);
        }
    };
    for (int i = 0; i < kRing; ++i)
      for (int j = 0; j < kTube; ++j) {
        const Vertex& a00 = mesh[i * (kTube + 1) + j];
        const Vertex& a01 = mesh[i * (kTube + 1) + j + 1];
        const Vertex& a10 = mesh[(i + 1) * (kTube + 1) + j];
        const Vertex& a11 = mesh[(i + 1) * (kTube + 1) + j + 1];
        triangle(a00, a10, a11);
        triangle(a00, a11, a01);
      }
    return downsample(big);
  }
}

Canvas render_tunnel_frame(int f, int count) {
  // The wall: rings of glowing panels, each ring a little warmer than the
  // last, on a texture that repeats every 256 units along and around.
  auto wall = [](double u, double v) -> Rgb {
    double pu = u * 16, pv = v / 16.0;
    double fu = pu - std::floor(pu), fv = pv - std::floor(pv);
    int ring = int(std::floor(pv)) & 3;
    const Rgb hues[4] = {{0.1f, 0.6f, 1.0f}, {0.7f, 0.2f, 1.0f}, {1.0f, 0.3f, 0.5f}, {0.2f, 0.9f, 0.8f}};
    double edge = std::min({fu, 1 - fu, fv, 1 - fv});
    float bevel = float(std::min(1.0, edge * 9.0));
    Rgb panel = hues[ring] * (0.25f + 0.75f * bevel);
    // A light in the middle of every other panel.
    double lx = fu - 0.5, ly = fv - 0.5;
    if ((int(std::floor(pu)) & 1) && lx * lx + ly * ly < 0.03) panel = mix(panel, {1, 1, 0.9f}, 0.85f);
    return panel;
  };
  {
    double t = double(f) / count;
    double cx = 160 + 34 * std::sin(2 * kPi * t), cy = 100 + 18 * std::sin(4 * kPi * t);
    double travel = t * 256, turn = t * 0.25;
    Canvas c;
    for (int y = kTunnelTop; y < kTunnelBottom; ++y)
      for (int x = 0; x < kWidth; ++x) {
        Rgb sum;
        for (int s = 0; s < 4; ++s) {
          double px = x + 0.25 + 0.5 * (s & 1) - cx, py = (y + 0.25 + 0.5 * (s >> 1) - cy) * 1.2;
          double rad = std::sqrt(px * px + py * py) + 1e-6;
          double along = 6144.0 / rad + travel;
          double around = std::atan2(py, px) / (2 * kPi) + 0.5 + turn;
          // Far parts of the tunnel fade into the dark.
          float light = float(std::min(1.0, std::pow(rad / 150.0, 0.9)));
          // ... where a white light burns at the tunnel's end.
          float glow = float(std::exp(-rad / 14.0));
          sum = sum + wall(around, along) * light + Rgb{0.85f, 0.9f, 1.0f} * glow;
        }
        c.at(x, y) = sum * 0.25f;
      }
    return c;
  }
}

}  // namespace vemo::showgen
