// showgen: renders the pictures and animation frames of the default show as
// PNG files (and, for the pictures whose palette order matters, the palette
// they are mapped to), for the kit to encode into the show's data files.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "animations.h"
#include "canvas.h"
#include "pictures.h"

namespace {

using namespace vemo::showgen;

constexpr const char* kUsage =
    "Usage: showgen [--fonts DIR] [--only NAME] OUTDIR\n"
    "Renders the default show's pictures and animation frames into OUTDIR:\n"
    "  sunset.png spheres.png landscape.png finale.png   free-palette pictures\n"
    "  title.png planet.png ballroom.png                 palette PNGs: pictures\n"
    "      drawn in a palette of their own, whose indices must be kept\n"
    "  torus/NNN.png tunnel/NNN.png                      animation frames\n"
    "Options:\n"
    "  --fonts DIR   directory holding DejaVuSans-Bold.ttf (default: " VEMO_DEJAVU_DIR ")\n"
    "  --only NAME   render only this item (sunset, spheres, landscape, finale,\n"
    "                title, planet, ballroom, torus, tunnel)\n"
    "  -h, --help    show this help\n";

constexpr int kTorusFrames = 60;
constexpr int kTunnelFrames = 56;

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error(path + ": cannot create directory: " + std::strerror(errno));
}

void write_indexed(const std::string& out, const std::string& name, const IndexedPicture& pic) {
  write_indexed_png(out + "/" + name + ".png", kWidth, kHeight, pic.indices, pic.palette);
}

void write_frames(const std::string& out, const std::string& name, const std::vector<Canvas>& frames) {
  make_dir(out + "/" + name);
  for (size_t i = 0; i < frames.size(); ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "/%03zu.png", i);
    write_png(out + "/" + name + file, frames[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Fonts fonts{VEMO_DEJAVU_DIR};
  std::string only, out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if ((a == "--fonts" || a == "--only") && i + 1 < argc) {
      (a == "--fonts" ? fonts.dir : only) = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "showgen: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else if (out.empty()) {
      out = a;
    } else {
      std::fprintf(stderr, "showgen: more than one output directory\n%s", kUsage);
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "showgen: no output directory given\n%s", kUsage);
    return 2;
  }

  const std::vector<std::pair<std::string, std::function<void()>>> items = {
      {"sunset", [&] { write_png(out + "/sunset.png", render_sunset()); }},
      {"spheres", [&] { write_png(out + "/spheres.png", render_spheres()); }},
      {"landscape", [&] { write_png(out + "/landscape.png", render_landscape()); }},
      {"finale", [&] { write_png(out + "/finale.png", render_finale(fonts)); }},
      {"title", [&] { write_indexed(out, "title", render_title(fonts)); }},
      {"planet", [&] { write_indexed(out, "planet", render_planet()); }},
      {"ballroom", [&] { write_indexed(out, "ballroom", render_ball_room()); }},
      {"torus", [&] { write_frames(out, "torus", render_torus_frames(kTorusFrames)); }},
      {"tunnel", [&] { write_frames(out, "tunnel", render_tunnel_frames(kTunnelFrames)); }},
  };
  bool known = only.empty();
  for (const auto& item : items) known = known || item.first == only;
  if (!known) {
    std::fprintf(stderr, "showgen: no item named '%s'\n", only.c_str());
    return 2;
  }
  try {
    make_dir(out);
    for (const auto& [name, render] : items)
      if (only.empty() || only == name) render();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "showgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
