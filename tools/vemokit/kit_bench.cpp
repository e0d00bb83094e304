// How long the kit takes for its slow steps, in milliseconds (median of a
// few runs): quantising a picture, encoding a picture, encoding animations
// (per frame), building the font. Measured only, never asserted.
//   kit_bench [FRAMES_DIR...]   extra animations: directories of palette PNGs
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "animation.h"
#include "font.h"
#include "image.h"
#include "picture.h"
#include "quantise.h"

using namespace vemo::kit;

namespace {

// Prints a Markdown table on stdout, a row at a time as each step finishes. Two inputs are
// computed here, a still and a run of frames; the others are a corpus picture and the directories
// named on the command line. Each timing goes through one helper that reruns a callable, and the
// callables leave their results in captured variables, so a later row can use or measure what an
// earlier one made. The order in main therefore matters: the picture quantised for the first row
// is the one encoded as PCX further down.
double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    work();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  // The middle of the sorted times, so one slow run does not count: index 1 of 3, index 4 of 9. An
  // even count gives the upper of the middle two. runs must be at least 1.
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

RgbaImage photo_like() {
  RgbaImage img;
  img.width = kWidth;
  img.height = kHeight;
  img.rgba.resize(kPixels * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &img.rgba[4 * (y * kWidth + x)];
      // The sine terms stay within 0 to 254, so the casts to a byte never wrap.
      p[0] = static_cast<uint8_t>(127 + 127 * std::sin(x / 23.0 + y / 41.0));
      p[1] = static_cast<uint8_t>(127 + 127 * std::sin(std::hypot(x - 100, y - 80) / 13.0));
      p[2] = static_cast<uint8_t>((x ^ y) & 255);
      p[3] = 255;
    }
  return img;
}

std::vector<IndexedImage> plasma(int frames) {
  std::vector<IndexedImage> out;
  for (int k = 0; k < frames; ++k) {
    IndexedImage f;
    f.width = kWidth;
    f.height = kHeight;
    f.pixels.resize(kPixels);
    // A grey ramp of 64 levels, four entries each: entries 252-255 all give widen6(63) = 255.
    for (int i = 0; i < 256; ++i) f.palette[3 * i] = f.palette[3 * i + 1] = f.palette[3 * i + 2] = widen6(i / 4);
    // The sum lies between 1 and 255 (128 - 127 to 128 + 127), so it fits an index. k shifts both
    // waves, so the pattern moves from frame to frame.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        f.pixels[y * kWidth + x] =
            static_cast<uint8_t>(128 + 63 * std::sin(x / 17.0 + k * 0.2) + 64 * std::sin(y / 11.0 - k * 0.3));
    out.push_back(std::move(f));
  }
  return out;
}

void animation_row(const std::string& name, const std::vector<IndexedImage>& frames) {
  for (auto [coding, label] : {std::pair{FrameCoding::smallest, "smallest"}, std::pair{FrameCoding::brun_only, "BRUN only"},
                               std::pair{FrameCoding::copy_only, "COPY only"}}) {
    // Set inside the timed lambda and kept for the row; every run overwrites it. frames must not
    // be empty, as the time is divided by their number.
    size_t bytes = 0;
    double ms = median_ms(3, [&] { bytes = encode_fli(frames, {5, coding}).size(); });
    std::printf("| encode %s, %zu frames, %s | %.1f ms a frame | %zu bytes |\n", name.c_str(), frames.size(), label,
                ms / frames.size(), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("| step | time | output |\n|---|---:|---:|\n");
  RgbaImage photo = photo_like();
  IndexedImage picture;
  std::printf("| quantise a 320x200 picture of busy synthetic colour (libimagequant, best quality) | %.0f ms | |\n",
              median_ms(3, [&] { picture = quantise(photo, {}); }));
  // A real photograph: the corpus's mouse, back to true colour.
  DecodedPcx mysha = decode_pcx(read_bytes(std::string(VEMO_CORPUS_DIR) + "/pcx/mysha.pcx"));
  // decode_pcx leaves the pixels empty when the header is cut short or the size is not 320x200;
  // the row is then left out.
  if (!mysha.picture.pixels.empty()) {
    RgbaImage real;
    real.width = kWidth;
    real.height = kHeight;
    for (uint8_t p : mysha.picture.pixels)
      real.rgba.insert(real.rgba.end(), {mysha.picture.palette[3 * p], mysha.picture.palette[3 * p + 1],
                                         mysha.picture.palette[3 * p + 2], 255});
    std::printf("| quantise a 320x200 photograph (mysha.pcx) | %.0f ms | |\n",
                median_ms(3, [&] { quantise(real, {}); }));
  }
  std::vector<uint8_t> pcx;
  // Timed in a statement of its own: printf's arguments may be evaluated in any order, so
  // pcx.size() beside the call could be read before pcx is filled.
  double pcx_ms = median_ms(9, [&] { pcx = encode_pcx(picture); });
  std::printf("| encode the synthetic picture as PCX | %.2f ms | %zu bytes |\n", pcx_ms, pcx.size());
  std::printf("| build the font (FreeType, DejaVu Sans Bold) | %.0f ms | |\n",
              median_ms(3, [] { build_font(FontOptions{}); }));
  animation_row("a plasma", plasma(20));
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(argv[i]))
      if (e.path().extension() == ".png") names.push_back(e.path().string());
    // The directory is listed in no fixed order, and the names' order becomes the frame order. It
    // compares text, so 10.png comes before 2.png unless numbers are zero-padded.
    std::sort(names.begin(), names.end());
    std::vector<RgbaImage> rgba;
    for (const auto& n : names) rgba.push_back(load_image(n, Fit::none).rgba);
    if (rgba.empty()) continue;
    std::vector<IndexedImage> frames;
    std::printf("| quantise %s, %zu frames, one shared palette | %.0f ms | |\n",
                std::filesystem::path(argv[i]).filename().c_str(), rgba.size(), median_ms(1, [&] {
                  QuantiseOptions q;
                  q.dither = 0;
                  frames = quantise_shared(rgba, q);
                }));
    if (!frames.empty()) animation_row(std::filesystem::path(argv[i]).filename().string(), frames);
  }
}
