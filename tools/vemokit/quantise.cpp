// Quantisation through libimagequant. The quantiser is told that the DAC
// keeps only six bits of each component, so that the palette it chooses is
// the one the show will really display. Fixed entries go to libimagequant
// as fixed colours and are moved back to their own index afterwards; kept
// entries are simply not offered to it.
#include "quantise.h"

#include <dlfcn.h>
#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>

namespace vemo::kit {

std::bitset<256> parse_entries(const std::string& text) {
  std::bitset<256> set;
  size_t pos = 0;
  auto number = [&](size_t& p) {
    size_t start = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    if (p == start || p - start > 3) throw Error("bad palette entries \"" + text + "\": want N, A-B or a list");
    int v = std::atoi(text.substr(start, p - start).c_str());
    if (v > 255) throw Error("bad palette entries \"" + text + "\": entries are 0 to 255");
    return v;
  };
  while (pos < text.size()) {
    int a = number(pos), b = a;
    if (pos < text.size() && text[pos] == '-') {
      ++pos;
      b = number(pos);
    }
    if (b < a) throw Error("bad palette entries \"" + text + "\": " + std::to_string(a) + "-" + std::to_string(b));
    for (int i = a; i <= b; ++i) set.set(i);
    if (pos < text.size()) {
      if (text[pos] != ',') throw Error("bad palette entries \"" + text + "\"");
      ++pos;
    }
  }
  if (text.empty()) throw Error("bad palette entries: empty");
  return set;
}

namespace {

// libimagequant, loaded the first time a picture is quantised: neither it
// nor the OpenMP runtime it brings is loaded by the kit's other commands.
// Its threads wait for work asleep (OMP_WAIT_POLICY passive, unless the
// environment says otherwise; the runtime reads it when it is loaded):
// spinning, they took twice the CPU of the whole command on a small
// picture. The pictures do not depend on it.
#define VEMO_LIQ_FUNCTIONS(X) X(attr_create) X(attr_destroy) X(get_palette) X(histogram_add_fixed_color) X(histogram_add_image) X(histogram_create) X(histogram_destroy) X(histogram_quantize) X(image_add_fixed_color) X(image_create_rgba) X(image_destroy) X(image_quantize) X(result_destroy) X(set_dithering_level) X(set_max_colors) X(set_min_posterization) X(set_speed) X(write_remapped_image)
struct Liq {
#define X(name) decltype(&::liq_##name) name;
  VEMO_LIQ_FUNCTIONS(X)
#undef X
};

Liq load_liq() {
  setenv("OMP_WAIT_POLICY", "passive", 0);
  void* library = dlopen(VEMO_IMAGEQUANT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw Error(std::string("cannot load libimagequant: ") + dlerror());
  Liq liq{};
#define X(name)                                                                           \
  liq.name = reinterpret_cast<decltype(&::liq_##name)>(dlsym(library, "liq_" #name));     \
  if (!liq.name) throw Error(std::string("cannot load libimagequant: ") + dlerror());
  VEMO_LIQ_FUNCTIONS(X)
#undef X
  return liq;
}

const Liq& lib() {
  static const Liq liq = load_liq();
  return liq;
}


struct Attr {
  liq_attr* p = lib().attr_create();
  ~Attr() { lib().attr_destroy(p); }
};
struct Img {
  liq_image* p = nullptr;
  ~Img() {
    if (p) lib().image_destroy(p);
  }
};
struct Result {
  liq_result* p = nullptr;
  ~Result() {
    if (p) lib().result_destroy(p);
  }
};
struct Hist {
  liq_histogram* p = nullptr;
  ~Hist() {
    if (p) lib().histogram_destroy(p);
  }
};

void check(liq_error e, const char* what) {
  if (e != LIQ_OK) throw Error(std::string("quantisation failed (") + what + ", libimagequant error " + std::to_string(e) + ")");
}

// Alpha is not shown by the VGA: every pixel is made opaque over black.
std::vector<uint8_t> opaque(const RgbaImage& image) {
  std::vector<uint8_t> out(image.rgba);
  for (size_t i = 0; i < out.size(); i += 4) {
    unsigned a = out[i + 3];
    if (a != 255) {
      for (int c = 0; c < 3; ++c) out[i + c] = static_cast<uint8_t>((out[i + c] * a + 127) / 255);
      out[i + 3] = 255;
    }
  }
  return out;
}

int setup(Attr& attr, const QuantiseOptions& o) {
  std::bitset<256> fixed = o.fixed & ~o.keep;
  int colours = 256 - static_cast<int>(o.keep.count());
  if (colours < 2) throw Error("at least two palette entries must be free");
  check(lib().set_max_colors(attr.p, colours), "colours");
  check(lib().set_min_posterization(attr.p, 2), "posterization");  // 6-bit DAC
  check(lib().set_speed(attr.p, 1), "speed");
  (void)fixed;
  return colours;
}

liq_color fixed_colour(const QuantiseOptions& o, int i) {
  // Snap the given colour to what the DAC can show.
  return liq_color{widen6(narrow8(o.fixed_palette[3 * i])), widen6(narrow8(o.fixed_palette[3 * i + 1])),
                   widen6(narrow8(o.fixed_palette[3 * i + 2])), 255};
}

// Places libimagequant's palette into our 256 entries: fixed colours at
// their own index, the others into the free entries in order. Returns the
// map from libimagequant's index to ours.
std::vector<uint8_t> place_palette(const liq_palette* lp, const QuantiseOptions& o, Palette& out) {
  out.fill(0);
  std::bitset<256> fixed = o.fixed & ~o.keep;
  std::bitset<256> taken = o.keep | fixed;
  for (int i = 0; i < 256; ++i)
    if (fixed[i]) {
      liq_color c = fixed_colour(o, i);
      out[3 * i] = c.r;
      out[3 * i + 1] = c.g;
      out[3 * i + 2] = c.b;
    }
  std::vector<uint8_t> map(lp->count, 0);
  std::bitset<256> fixed_seen;
  int next = 0;
  for (unsigned k = 0; k < lp->count; ++k) {
    liq_color c{widen6(narrow8(lp->entries[k].r)), widen6(narrow8(lp->entries[k].g)),
                widen6(narrow8(lp->entries[k].b)), 255};
    int found = -1;
    for (int i = 0; i < 256 && found < 0; ++i)
      if (fixed[i] && !fixed_seen[i] && out[3 * i] == c.r && out[3 * i + 1] == c.g && out[3 * i + 2] == c.b)
        found = i;
    if (found >= 0) {
      fixed_seen.set(found);
      map[k] = static_cast<uint8_t>(found);
      continue;
    }
    while (next < 256 && taken[next]) ++next;
    if (next >= 256) {
      // Only possible when a fixed colour was merged away; reuse the
      // nearest fixed entry.
      int best = 0;
      long bd = -1;
      for (int i = 0; i < 256; ++i)
        if (fixed[i]) {
          long d = 0;
          for (int ch = 0; ch < 3; ++ch) {
            long dv = long(out[3 * i + ch]) - long((&c.r)[ch]);
            d += dv * dv;
          }
          if (bd < 0 || d < bd) bd = d, best = i;
        }
      map[k] = static_cast<uint8_t>(best);
      continue;
    }
    taken.set(next);
    out[3 * next] = c.r;
    out[3 * next + 1] = c.g;
    out[3 * next + 2] = c.b;
    map[k] = static_cast<uint8_t>(next);
  }
  return map;
}

IndexedImage remap(liq_result* res, liq_image* img, const std::vector<uint8_t>& map, const Palette& pal,
                   int w, int h) {
  IndexedImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h);
  check(lib().write_remapped_image(res, img, out.pixels.data(), out.pixels.size()), "remap");
  for (auto& p : out.pixels) p = map[p];
  out.palette = pal;
  return out;
}

}  // namespace

IndexedImage quantise(const RgbaImage& image, const QuantiseOptions& options) {
  Attr attr;
  setup(attr, options);
  std::vector<uint8_t> px = opaque(image);
  Img img;
  img.p = lib().image_create_rgba(attr.p, px.data(), image.width, image.height, 0);
  if (!img.p) throw Error("quantisation failed: bad picture");
  std::bitset<256> fixed = options.fixed & ~options.keep;
  for (int i = 0; i < 256; ++i)
    if (fixed[i]) check(lib().image_add_fixed_color(img.p, fixed_colour(options, i)), "fixed colour");
  Result res;
  check(lib().image_quantize(img.p, attr.p, &res.p), "quantise");
  check(lib().set_dithering_level(res.p, options.dither), "dither");
  // The palette is read after remapping: libimagequant refines it there.
  IndexedImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(static_cast<size_t>(image.width) * image.height);
  check(lib().write_remapped_image(res.p, img.p, out.pixels.data(), out.pixels.size()), "remap");
  Palette pal;
  auto map = place_palette(lib().get_palette(res.p), options, pal);
  for (auto& p : out.pixels) p = map[p];
  out.palette = pal;
  return out;
}

int luma(const Palette& p8, int i) {
  return (p8[3 * i] * 299 + p8[3 * i + 1] * 587 + p8[3 * i + 2] * 114) / 1000;
}

IndexedImage quantise_for_text(const RgbaImage& image, QuantiseOptions options) {
  for (int i = 0; i < 256; ++i)
    if (i & 4) options.keep.set(i);
  IndexedImage out = quantise(image, options);
  for (int i = 0; i < 256; ++i) {
    if (i & 4) continue;
    // Three quarters of the way to white or to black, keeping a hint of
    // the colour beneath.
    bool dark = luma(out.palette, i) < 128;
    for (int c = 0; c < 3; ++c) {
      int v = out.palette[3 * i + c];
      int t = dark ? v + (255 - v) * 3 / 4 : v / 4;
      out.palette[3 * (i | 4) + c] = widen6(narrow8(static_cast<uint8_t>(t)));
    }
  }
  return out;
}

namespace {
// Reorders the free entries of next's palette so that its colours sit
// where the nearest colour of prev's palette sat: the closest pairs first.
void follow_palette(const IndexedImage& prev, IndexedImage& next, const QuantiseOptions& o) {
  std::bitset<256> movable = ~(o.keep | o.fixed);
  struct Pair {
    int distance, from, to;  // next's entry `from` would move to `to`
  };
  std::bitset<256> used;
  for (uint8_t p : next.pixels) used.set(p);
  std::vector<Pair> pairs;
  for (int i = 0; i < 256; ++i) {
    if (!movable[i] || !used[i]) continue;
    for (int j = 0; j < 256; ++j) {
      if (!movable[j]) continue;
      int d = 0;
      for (int c = 0; c < 3; ++c) {
        int v = int(next.palette[3 * i + c]) - int(prev.palette[3 * j + c]);
        d += v * v;
      }
      pairs.push_back({d, i, j});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.distance < b.distance; });
  std::array<int, 256> to;
  to.fill(-1);
  std::bitset<256> taken;
  for (const Pair& p : pairs)
    if (to[p.from] < 0 && !taken[p.to]) to[p.from] = p.to, taken.set(p.to);
  Palette pal = next.palette;
  for (int i = 0; i < 256; ++i)
    if (movable[i]) pal[3 * i] = pal[3 * i + 1] = pal[3 * i + 2] = 0;
  for (int i = 0; i < 256; ++i)
    if (to[i] >= 0)
      for (int c = 0; c < 3; ++c) pal[3 * to[i] + c] = next.palette[3 * i + c];
  // Unused entries keep the colour they had, so that they cause no change.
  for (int j = 0; j < 256; ++j)
    if (movable[j] && !taken[j])
      for (int c = 0; c < 3; ++c) pal[3 * j + c] = prev.palette[3 * j + c];
  for (auto& p : next.pixels)
    if (to[p] >= 0) p = static_cast<uint8_t>(to[p]);
  next.palette = pal;
}
}  // namespace

std::vector<IndexedImage> quantise_each(const std::vector<RgbaImage>& frames, const QuantiseOptions& options) {
  std::vector<IndexedImage> out;
  for (const auto& f : frames) {
    out.push_back(quantise(f, options));
    if (out.size() > 1) follow_palette(out[out.size() - 2], out.back(), options);
    if (options.steps) options.steps(out.size(), frames.size());
  }
  return out;
}

std::vector<IndexedImage> quantise_shared(const std::vector<RgbaImage>& frames, const QuantiseOptions& options) {
  Attr attr;
  setup(attr, options);
  Hist hist;
  hist.p = lib().histogram_create(attr.p);
  std::vector<std::vector<uint8_t>> pixels;
  pixels.reserve(frames.size());
  std::vector<std::unique_ptr<Img>> images;
  for (const auto& f : frames) {
    pixels.push_back(opaque(f));
    auto img = std::make_unique<Img>();
    img->p = lib().image_create_rgba(attr.p, pixels.back().data(), f.width, f.height, 0);
    if (!img->p) throw Error("quantisation failed: bad frame");
    check(lib().histogram_add_image(hist.p, attr.p, img->p), "histogram");
    images.push_back(std::move(img));
  }
  std::bitset<256> fixed = options.fixed & ~options.keep;
  for (int i = 0; i < 256; ++i)
    if (fixed[i]) check(lib().histogram_add_fixed_color(hist.p, fixed_colour(options, i), 0), "fixed colour");
  Result res;
  check(lib().histogram_quantize(hist.p, attr.p, &res.p), "quantise");
  check(lib().set_dithering_level(res.p, options.dither), "dither");
  // The palette stays as the histogram made it; remapping a frame must not
  // change it for the others.
  Palette pal;
  auto map = place_palette(lib().get_palette(res.p), options, pal);
  std::vector<IndexedImage> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    out.push_back(remap(res.p, images[i]->p, map, pal, frames[i].width, frames[i].height));
    if (options.steps) options.steps(i + 1, frames.size());
  }
  // liq_get_palette after a remap may refine the palette; check it did not.
  Palette after;
  auto map2 = place_palette(lib().get_palette(res.p), options, after);
  if (after != pal || map2 != map) throw Error("quantisation failed: the shared palette changed while remapping");
  return out;
}

}  // namespace vemo::kit
