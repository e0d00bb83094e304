// vemokit new, build and watch: a show from a folder of ordinary files.
//
// The folder holds one file for each role in the show, named by the role
// and numbered in the order the show shows it (01-intro-picture.png first,
// 11-last-picture.png last), and the font and the music beside them. A
// build writes each data file of the show from its source, keeps a
// manifest of what every data file was made from, and on the next build
// remakes only the files whose sources changed.
#include "project.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "animation.h"
#include "blockorder.h"
#include "check.h"
#include "cli.h"
#include "font.h"
#include "image.h"
#include "picture.h"
#include "quantise.h"
#include "script.h"
#include "vemo_version.h"

namespace vemo::kit {
namespace {

namespace fs = std::filesystem;

// The leading dot keeps this name apart from the show's data files. Its presence is also what
// marks a directory as made by a build: build_show refuses a directory that holds files but no
// manifest.
constexpr const char* kManifest = ".vemokit-build";
// read_manifest compares the first line with this text exactly. With any other first line the
// manifest counts as empty and every file is made again, so changing this text forces a full
// rebuild.
constexpr const char* kManifestHead = "vemokit build manifest 1";
// The font is used twice and must agree in both places: font_from falls back to it when the folder
// has no font source, and placeholder_font_text writes it into the font.txt of a new folder.
constexpr const char* kPlaceholderFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
constexpr int kPlaceholderFontSize = 20;  // every letter of it fits the cell

// Decides how a source is converted in make_data_file and which placeholder stands in for it.
// Plain pictures and tiles are converted alike; title and dots differ from them in how their
// colours are assigned.
enum class Kind { picture, animation, title, dissolve, pages, dots, tiles, font, music };

// One row of the table that ties a source name, through role.stem, to the data file it becomes,
// role.target, and to the place the show is replayed from, role.part.
struct RoleInfo {
  Role role;
  Kind kind;
  const char* placeholder;  // the file `vemokit new` writes
  const char* readme;       // its line in the folder's README
};

// The order of the rows matters. part_for walks them from the top and stops at the first one that
// changed, and the README lists them in this order. An empty part means that the show plays from
// its start.
const std::vector<RoleInfo>& roles() {
  static const std::vector<RoleInfo> r = {
      {{"01-intro-picture", "vemodata.003", ""}, Kind::picture, "01-intro-picture.png",
       "the first picture of the intro, held about a second"},
      {{"02-intro-animation", "vemodata.666", "animation:666"}, Kind::animation, "02-intro-animation",
       "plays after picture 01, and again after picture 03"},
      {{"03-intro-picture", "vemodata.002", "animation:666"}, Kind::picture, "03-intro-picture.png",
       "the second picture, held about a second; then 02 plays again"},
      {{"04-intro-picture", "vemodata.000", "animation:666:2"}, Kind::picture, "04-intro-picture.png",
       "the third picture, held about a second"},
      {{"05-intro-animation", "vemodata.347", "animation:347"}, Kind::animation, "05-intro-animation",
       "plays after picture 04, and again wherever a page starts with 4444"},
      {{"06-title", "vemodata.112", "title"}, Kind::title, "06-title.png",
       "the title, dissolved in block by block; every page is typed over it, "
       "and it dissolves back after every effect"},
      {{"07-title-dissolve", "vemodata.004", "title"}, Kind::dissolve, "07-title-dissolve.txt",
       "the order the title's blocks come in"},
      {{"08-pages", "vemodata.008", "page:1"}, Kind::pages, "08-pages.txt",
       "the pages of text, and the effects between them"},
      {{"09-dots-background", "vemodata.005", "effect:dots"}, Kind::dots, "09-dots-background.png",
       "behind the rotating dot field, at a page that starts with 1111; "
       "the dots show only where it is black"},
      {{"10-tiles-picture", "vemodata.006", "effect:tiles"}, Kind::tiles, "10-tiles-picture.png",
       "the tile scatter, at a page that starts with 3333: its top left "
       "102 x 64 pixels jump about"},
      {{"11-last-picture", "vemodata.001", "finale"}, Kind::picture, "11-last-picture.png",
       "the last picture, left on the screen when the show ends"},
      {{"font", "vemodata.007", "page:1"}, Kind::font, "font.txt",
       "the typeface of the pages: a font file (font.ttf, font.otf), or "
       "font.txt naming one"},
      {{"music", "vemodata.911", ""}, Kind::music, "music.xm",
       "the music, from start to end: any MOD, S3M, XM or IT module"},
  };
  return r;
}

// ------------------------------------------------------------ small helpers

std::string own_dir() {
  // readlink does not end what it writes with a NUL, so the string is built from the returned
  // length. When the link cannot be read the answer is ".", and the candidates are then looked up
  // from the working directory.
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

// The first of the candidates (relative to the kit's own directory) that
// is a file: the build tree's place first, then the installation's.
std::string beside_kit(const std::vector<std::string>& candidates) {
  // An empty string means that none of the candidates is there, and callers have to test for it. A
  // hit is returned with its ".." steps resolved, so messages show a plain path.
  const std::string dir = own_dir();
  std::error_code ec;
  for (const std::string& c : candidates)
    if (fs::is_regular_file(dir + "/" + c, ec)) return fs::weakly_canonical(dir + "/" + c, ec).string();
  return "";
}

std::string show_program() { return beside_kit({"../../src/main/vemo.exe", VEMO_PROGRAMS_FROM_BIN "/vemo.exe"}); }
std::string music_player() { return beside_kit({"../music/vemomuz", VEMO_PROGRAMS_FROM_BIN "/vemomuz"}); }
// May well be empty. build_show then leaves the music out with a warning, and new_source_folder
// writes no music.xm.
std::string bundled_music() {
  return beside_kit({"../music/vemodata.911", "../../show/vemodata.911", VEMO_SHOW_FROM_BIN "/vemodata.911"});
}
std::string host_program() { return beside_kit({"../../src/platform/vemo-play", "vemo-play"}); }

// 64-bit FNV-1a: enough to tell a changed source from the one a file was
// made from.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  // The state runs on from one call to the next, so the hash depends on the order in which things
  // are added as well as on their bytes.
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  // The closing zero byte keeps neighbouring strings apart: "ab" then "c" is hashed as ab0c0, and
  // "a" then "bc" as a0bc0. Without it the two would give the same hash.
  void add(const std::string& s) {
    add(s.data(), s.size());
    add("\0", 1);
  }
  // File contents may hold zero bytes, so a terminator would not separate them. The length goes in
  // first instead, and marks where the contents end and the next item starts.
  void add(const std::vector<uint8_t>& b) {
    uint64_t n = b.size();
    add(&n, sizeof n);
    add(b.data(), b.size());
  }
  // Sixteen digits padded with zeros, plus the closing NUL. The result holds no blanks, which the
  // manifest needs because its fields are split at white space.
  std::string hex() const {
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
  }
};

// The length is part of this hash, as Hash::add puts it in first. Compare its result only with
// hashes made by this same function, as build_show does for the output of a file.
std::string hash_of(const std::vector<uint8_t>& bytes) {
  Hash h;
  h.add(bytes);
  return h.hex();
}

// While it lives, Ctrl+C and the signals that end a command wait: a file
// (or folder) being written is finished and renamed, or removed, first.
class SignalsHeld {
 public:
  // The mask in force before is saved, so these objects nest: when write_beside ends inside
  // new_source_folder, it restores a mask in which the signals are still blocked. A signal that
  // arrives meanwhile stays pending and takes effect once the outermost object goes.
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, s);
    sigprocmask(SIG_BLOCK, &held, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  // A copy would put the saved mask back a second time, possibly in the middle of another write.
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Writes `bytes` beside `path` under a name nobody can guess, created
// exclusively, and renames it over `path`: a failed or interrupted write
// leaves the old file whole and no side file behind.
void write_beside(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode = 0644) {
  // Taken before the side file exists and released after it has been renamed or unlinked, on the
  // throwing paths too.
  SignalsHeld held;
  fs::path target(path);
  // The side file lies in the target's own directory because rename cannot cross from one file
  // system to another. Its leading dot makes is_side_file pass over it, so it is not taken for a
  // source.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp replaces the six X in tmpl with the name it chose, so from here on tmpl is the real
  // path of the side file.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw Error("cannot write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than it was given, so the loop goes on from where the last call
  // stopped. With no bytes at all the loop is skipped and an empty file is put in place.
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted call wrote nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Saved at once, since the calls that follow may overwrite errno before the message is put
  // together.
  int e = errno;
  // mkostemp creates the file for its owner alone, so the wanted mode is set here; fchmod does not
  // apply the umask. The fsync comes before the rename so that after a crash the name does not
  // stand for contents that were not yet on the disk.
  ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  if (!ok) e = errno;
  // A late write error may show up only at close, so it counts as a failure too. An earlier error
  // keeps its place in the message.
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && std::rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(tmpl.c_str());
    throw Error("cannot write " + path + ": " + std::strerror(e));
  }
}

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The lines of a little settings file, without comments (#) and blanks.
std::vector<std::string> setting_lines(const std::string& text) {
  // Each line loses a closing carriage return and then the blanks at both ends, so "  size 20 \r"
  // becomes "size 20". A # starts a comment only as the first character after the blanks; further
  // along it belongs to the value, so a file name may contain one.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == '#') continue;
    size_t b = line.find_last_not_of(" \t");
    out.push_back(line.substr(a, b - a + 1));
  }
  return out;
}

// ------------------------------------------------------------ placeholders

// The glyphs the placeholders are labelled with (the kit's default face);
// null when the font cannot be had: then the pictures go unlabelled.
const std::vector<uint8_t>* label_font() {
  // Built at the first call and kept until the program ends, so the pointer handed out stays
  // valid. A failure is kept as well, and the font is not tried again for each picture.
  static const std::optional<std::vector<uint8_t>> font = []() -> std::optional<std::vector<uint8_t>> {
    try {
      FontOptions o;
      o.fill_width = true;
      return build_font(o).bytes;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  return font ? &*font : nullptr;
}

// Lines of text centred on the picture in entry `ink`, with a shadow in
// entry `shadow`, 24 x 24 glyphs as the show's own.
void draw_label(IndexedImage& img, const std::vector<std::string>& lines, int centre_y, uint8_t ink, uint8_t shadow) {
  const std::vector<uint8_t>* font = label_font();
  if (!font) return;
  // Lines are 24 pixels high, so half the height of the block is 12 for each line. Two lines
  // centred on 100 start at 76 and end at 124.
  int y0 = centre_y - 12 * static_cast<int>(lines.size());
  for (size_t l = 0; l < lines.size(); ++l) {
    // 160 is the middle of the 320 pixel wide screen and each character takes 24. "06 title" has 8
    // characters and starts at 160 - 96 = 64; 13 characters, as in "intro picture", start at 4 and
    // just fit.
    int x0 = 160 - 12 * static_cast<int>(lines[l].size());
    for (size_t c = 0; c < lines[l].size(); ++c) {
      int code = static_cast<unsigned char>(lines[l][c]);
      // A character outside this range is left out but still takes up its column, and glyph_bitmap
      // is not asked for it.
      if (code < 32 || code > 127) continue;
      const uint8_t* g = glyph_bitmap(*font, code);
      // The shadow goes first, two pixels right and down, and the ink over it. In the other order
      // the shadow would cover parts of the letter.
      for (int pass = 0; pass < 2; ++pass)
        for (int y = 0; y < kGlyph; ++y)
          for (int x = 0; x < kGlyph; ++x) {
            if (!g[y * kGlyph + x]) continue;
            int px = x0 + 24 * static_cast<int>(c) + x + (pass == 0 ? 2 : 0);
            int py = y0 + 24 * static_cast<int>(l) + y + (pass == 0 ? 2 : 0);
            // A label that is too long or too near an edge is cut there instead of being written
            // outside the pixel array.
            if (px >= 0 && px < kWidth && py >= 0 && py < kHeight)
              img.pixels[static_cast<size_t>(py * kWidth + px)] = pass == 0 ? shadow : ink;
          }
    }
  }
}

// A palette holds three bytes for each entry. Values outside 0 to 255 are brought to the nearer
// end, where a bare cast would wrap them round.
void set_colour(Palette& p, int entry, int r, int g, int b) {
  p[static_cast<size_t>(3 * entry)] = static_cast<uint8_t>(std::clamp(r, 0, 255));
  p[static_cast<size_t>(3 * entry + 1)] = static_cast<uint8_t>(std::clamp(g, 0, 255));
  p[static_cast<size_t>(3 * entry + 2)] = static_cast<uint8_t>(std::clamp(b, 0, 255));
}

// A ramp from a dark to a light shade of one hue in entries first..last.
void ramp(Palette& p, int first, int last, int r, int g, int b) {
  for (int i = first; i <= last; ++i) {
    // Runs from 15 per cent of the colour at the first entry to the full colour at the last. The
    // max keeps a ramp of a single entry from dividing by zero; that entry gets the dark end.
    double t = 0.15 + 0.85 * (i - first) / std::max(1, last - first);
    set_colour(p, i, static_cast<int>(r * t), static_cast<int>(g * t), static_cast<int>(b * t));
  }
}

// The placeholder of a picture role: a gradient in a colour of its own,
// a frame of lines every 40 pixels, and its name in the show's large type.
IndexedImage placeholder_picture(const RoleInfo& r) {
  IndexedImage img;
  img.width = kWidth;
  img.height = kHeight;
  img.pixels.assign(kPixels, 1);
  const std::string stem = r.role.stem;
  // atoi stops at the first character that is no digit, so "01-intro-picture" gives 1 and
  // "11-last-picture" gives 11.
  const int number = std::atoi(stem.c_str());
  static const int hues[][3] = {{255, 140, 60}, {60, 200, 255}, {140, 255, 90}, {255, 90, 200},
                                {255, 220, 80}, {120, 120, 255}, {255, 110, 90}};
  // The remainder keeps the index inside the table of seven: number 1 takes row 1, and number 11
  // takes row 4.
  const int* hue = hues[static_cast<size_t>(number) % std::size(hues)];
  // The gradient lives in entries 1 to 63. Entry 0 is black, 250 is both the grid and the label's
  // shadow, 251 fills the jumping tile, and 255 is the label's ink and the tile's border.
  ramp(img.palette, 1, 63, hue[0], hue[1], hue[2]);
  set_colour(img.palette, 0, 0, 0, 0);
  set_colour(img.palette, 250, 20, 20, 30);
  set_colour(img.palette, 251, 255, 230, 80);
  set_colour(img.palette, 255, 255, 255, 255);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // Stays within the ramp of 1 to 63. The top left pixel gets 1; the bottom right one, at 319
      // and 199, gets 1 + 1235 * 62 / 1240, which is 62 in whole numbers.
      uint8_t v = static_cast<uint8_t>(1 + (x * 2 + y * 3) * 62 / (kWidth * 2 + kHeight * 3));
      if (x % 40 == 0 || y % 40 == 0) v = 250;
      img.pixels[static_cast<size_t>(y * kWidth + x)] = v;
    }
  std::vector<std::string> label;
  switch (r.kind) {
    case Kind::title: label = {"06 title"}; break;
    case Kind::dots: {
      // Space is black (entry 0), where the dots show; a planet hides them.
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          // The planet is a disc of radius 60 around (230, 90). Inside it dx + dy stays between
          // -85 and 85, so the shade falls from entry 63 at the upper left to about entry 2 at the
          // lower right, as if lit from above.
          int dx = x - 230, dy = y - 90;
          int d2 = dx * dx + dy * dy;
          img.pixels[static_cast<size_t>(y * kWidth + x)] =
              d2 < 60 * 60 ? static_cast<uint8_t>(1 + std::clamp(62 - (dx + dy + 85) * 62 / 170, 0, 62)) : 0;
        }
      label = {"09 dots", "background"};
      break;
    }
    // The tile is drawn over the gradient, with a border three pixels wide on each of its sides so
    // that its edges stay visible wherever it lands.
    case Kind::tiles:
      // The top left 102 x 64 pixels are the tile that jumps.
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 102; ++x)
          img.pixels[static_cast<size_t>(y * kWidth + x)] = (x < 3 || y < 3 || x > 98 || y > 60) ? 255 : 251;
      label = {"10 tiles"};
      break;
    default:
      if (stem == "11-last-picture") label = {"11 the end"};
      else label = {stem.substr(0, 2), "intro picture"};
      break;
  }
  // The title's name stands above where the pages are typed.
  int label_y = r.kind == Kind::title ? 16 : r.kind == Kind::tiles ? 130 : r.kind == Kind::dots ? 170 : 100;
  // Drawn last, so that the label stands over whatever the switch has painted.
  draw_label(img, label, label_y, 255, 250);
  return img;
}

// The placeholder of an animation role: a ball that crosses the screen
// and comes back, under the role's name, 24 frames.
std::vector<IndexedImage> placeholder_frames(const RoleInfo& r) {
  const std::string stem = r.role.stem;
  std::vector<IndexedImage> frames;
  const int count = 24;
  for (int f = 0; f < count; ++f) {
    IndexedImage img;
    img.width = kWidth;
    img.height = kHeight;
    img.pixels.assign(kPixels, 0);
    // The second character of the stem tells the two animations apart: 02 gets a blue ball and 05
    // an orange one.
    ramp(img.palette, 1, 63, stem[1] == '2' ? 80 : 255, stem[1] == '2' ? 220 : 120, stem[1] == '2' ? 255 : 80);
    set_colour(img.palette, 250, 20, 20, 30);
    set_colour(img.palette, 255, 255, 255, 255);
    // Goes from 0 to 23/24 and does not reach 1, where the ball would be back in its first
    // position. The last frame therefore leads into the first without a doubled one.
    double t = static_cast<double>(f) / count;
    // The centre moves from 40 at frame 0 to 280 at frame 12 and back. With a radius of 24 the
    // ball stays inside the screen on both sides.
    int cx = 40 + static_cast<int>(240 * (0.5 - 0.5 * std::cos(2 * M_PI * t)));
    // The height goes from 130 up to 80 at frame 6 and down again, so the ball hops once on the
    // way out and once on the way back. Its top reaches 56, below the label, which ends with its
    // shadow at about 44.
    int cy = 130 - static_cast<int>(50 * std::fabs(std::sin(2 * M_PI * t)));
    for (int y = cy - 24; y <= cy + 24; ++y)
      for (int x = cx - 24; x <= cx + 24; ++x) {
        int dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy > 24 * 24 || x < 0 || y < 0 || x >= kWidth || y >= kHeight) continue;
        // The clamp keeps the shade within entries 1 to 63, the ramp set above, with the light
        // coming from the upper left.
        img.pixels[static_cast<size_t>(y * kWidth + x)] = static_cast<uint8_t>(1 + std::clamp(40 - dx - dy, 0, 62));
      }
    draw_label(img, {stem.substr(0, 2) + " animation"}, 30, 255, 250);
    frames.push_back(std::move(img));
  }
  return frames;
}

// Written by vemokit new and also used by a build whose folder has no pages. It starts each of the
// four effects once, so a show made of placeholders goes through every role. Keep its lines within
// the 13 characters that the README names.
const char* kPlaceholderPages =
    "Hello from\n"
    "my own show!\n"
    "****\n"
    "Edit the\n"
    "files of the\n"
    "folder, and\n"
    "build again.\n"
    "****\n"
    "1111\n"
    "That was the\n"
    "dot field.\n"
    "****\n"
    "2222\n"
    "The blob\n"
    "trails.\n"
    "****\n"
    "3333\n"
    "The tile\n"
    "scatter.\n"
    "****\n"
    "4444\n"
    "And 05 once\n"
    "more.\n"
    "****\n"
    "The end.\n"
    "****\n";

const char* kPlaceholderDissolve =
    "# The order the title's 8x8 blocks come in: random, raster, spiral,\n"
    "# diagonal or centre. random may be followed by a seed (random 7).\n"
    "spiral\n";

// font_from has to be able to read this back: the first line that is no comment is the font's
// path, and any line after it must be a size.
std::string placeholder_font_text() {
  return std::string(
             "# The typeface of the pages. Name a TrueType or OpenType file on the\n"
             "# line below (and, if you like, its size: the em in pixels, about 20),\n"
             "# or put the font itself here as font.ttf or font.otf instead of this\n"
             "# file. --fill is always on: the letters are stretched across their\n"
             "# 24 x 24 cells, so that words do not fall apart.\n") +
         kPlaceholderFont + "\nsize " + std::to_string(kPlaceholderFontSize) + "\n";
}

const char* kFolderReadme =
    "This folder is the source of a vemo show. Each file plays one part, and\n"
    "the numbers give the order in which the show shows them. Replace any of\n"
    "them with your own (keep the name before the dot; a picture may be a PNG,\n"
    "JPEG, GIF, BMP or anything else ffmpeg reads, and is scaled to fill the\n"
    "320 x 200 screen, cut at the edges). Then:\n"
    "\n"
    "    vemokit build THIS-FOLDER myshow    # the show, in the folder myshow\n"
    "    vemo-play -C myshow                 # watch it\n"
    "    vemokit watch THIS-FOLDER myshow    # build again at every change and\n"
    "                                        # replay from the part that changed\n"
    "\n"
    "What each file is, in the order the show goes:\n"
    "\n"
    "%ROLES%"
    "\n"
    "An animation is a folder of frames (any pictures, taken in the order of\n"
    "their names), or a single animated GIF or video file of the same name, for\n"
    "example 02-intro-animation.gif in place of the folder 02-intro-animation.\n"
    "\n"
    "The pages (08-pages.txt) are plain UTF-8 text. Each line is a line on the\n"
    "screen: 13 characters fit across, and a page holds up to 8 lines. A line\n"
    "**** ends a page. A page whose first line is 1111 starts with the dot\n"
    "field (behind it 09-dots-background), 2222 with the blob trails, 3333\n"
    "with the tile scatter (10-tiles-picture), 4444 with 05-intro-animation\n"
    "once more; after each, the title dissolves back in.\n"
    "\n"
    "A file that is missing gets the same placeholder as here, with a warning.\n"
    "The show's timing is fixed by the show itself: each picture of the intro\n"
    "stands about a second, each letter of a page takes three retraces (about\n"
    "0.04 s), a page stands 0.7 s and is then typed away again.\n";

// The README's list: each file's name, and beside it what it does,
// wrapped to 76 columns.
std::string folder_readme() {
  std::string roles_text;
  constexpr size_t kIndent = 25, kWidthColumns = 76;
  for (const RoleInfo& r : roles()) {
    std::string line = "  " + std::string(r.placeholder);
    // Pads the name so that the descriptions line up, but would also cut a longer one. The longest
    // name now, 09-dots-background.png, ends at column 24 with its two blanks and leaves one free.
    line.resize(kIndent, ' ');
    std::istringstream words(r.readme);
    std::string word;
    size_t column = kIndent;
    bool first = true;
    while (words >> word) {
      // The added 1 is the blank before the word. The first word of a line is placed without this
      // test, so a word too long for the column still goes in and no empty line comes out.
      if (!first && column + 1 + word.size() > kWidthColumns) {
        roles_text += line + "\n";
        line = std::string(kIndent, ' ');
        column = kIndent;
        first = true;
      }
      line += (first ? "" : " ") + word;
      column += (first ? 0 : 1) + word.size();
      first = false;
    }
    roles_text += line + "\n";
  }
  std::string text = kFolderReadme;
  // The seven characters of the marker give way to the list. The marker has to stay in
  // kFolderReadme: when find has no hit, replace throws.
  text.replace(text.find("%ROLES%"), 7, roles_text);
  return text;
}

// ------------------------------------------------------------ sources

// A role's source in the folder: STEM.EXT, or for an animation the folder
// STEM. Editors' side files (".name.swp", "name~") are not sources.
struct Source {
  // An empty path is the sign, throughout the build, that a placeholder is to stand in.
  std::string path;  // "" when the folder has none
  std::string name;  // as the user sees it
  // Set for animation roles alone, since find_source takes a folder for no other kind.
  bool is_dir = false;
};

// Also covers the side files of write_beside, which start with a dot. Finding sources, listing
// frames and watching share this test, so a file that one ignores is ignored by the others as
// well.
bool is_side_file(const std::string& name) { return name.empty() || name[0] == '.' || name.back() == '~'; }

Source find_source(const std::string& src, const RoleInfo& r) {
  Source found;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(src, ec)) {
    std::string name = e.path().filename().string();
    if (is_side_file(name)) continue;
    const std::string stem = r.role.stem;
    bool dir = e.is_directory(ec);
    // A folder must bear exactly the stem and belong to an animation. A file needs the stem, a dot
    // and at least one more character: "02-intro-animation.gif" matches,
    // "02-intro-animation-old.gif" does not.
    bool match = dir ? (r.kind == Kind::animation && name == stem)
                     : (name.size() > stem.size() + 1 && name.compare(0, stem.size(), stem) == 0 &&
                        name[stem.size()] == '.');
    if (!match) continue;
    // Names are collected rather than stopping at the first hit, so that font.txt beside font.ttf,
    // or a folder beside a GIF of the same stem, is reported. Otherwise the order of the directory
    // would decide which one is used.
    names.push_back(name);
    found = {e.path().string(), name, dir};
  }
  if (names.size() > 1) {
    // Sorted so that the message reads the same however the directory lists its files.
    std::sort(names.begin(), names.end());
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : " and ") + n;
    throw Error(src + " has " + list + " for one part of the show: keep one of them");
  }
  return found;
}

// The frames of a folder, in the order of their names.
std::vector<std::string> frame_files(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!is_side_file(name) && e.is_regular_file()) files.push_back(e.path().string());
  }
  // The order is that of text, not of numbers: frame-10.png comes before frame-2.png. Numbers with
  // leading zeros, as new_source_folder writes them, keep the frames in their order.
  std::sort(files.begin(), files.end());
  return files;
}

// What a data file is made from, as one hash: the kit's version, the role,
// and the name and bytes of every source file.
std::string source_key(const RoleInfo& r, const Source& s) {
  Hash h;
  // With the version in the key, another version of the kit makes each data file again, even from
  // unchanged sources.
  h.add(version_line("vemokit"));
  h.add(r.role.stem);
  if (s.path.empty()) {
    // Gives a missing source a key of its own, so adding the file, or taking it away again, makes
    // the data file anew.
    h.add(std::string("placeholder"));
  } else if (s.is_dir) {
    // Name and contents of each frame go in, in playing order, so a frame that is added, removed,
    // renamed or edited changes the key.
    for (const std::string& f : frame_files(s.path)) {
      h.add(fs::path(f).filename().string());
      h.add(read_bytes(f));
    }
  } else {
    h.add(s.name);
    h.add(read_bytes(s.path));
    // The text of font.txt stays the same when the font it names is replaced, so the font's own
    // bytes are added to the key to have that noticed.
    if (r.kind == Kind::font && s.name.size() > 4 && s.name.compare(s.name.size() - 4, 4, ".txt") == 0) {
      // The font a font.txt names is part of what the font is made from.
      auto lines = setting_lines(text_of(read_bytes(s.path)));
      std::error_code ec;
      if (!lines.empty() && fs::is_regular_file(lines[0], ec)) h.add(read_bytes(lines[0]));
    }
  }
  return h.hex();
}

// ------------------------------------------------------------ making files

IndexedImage picture_from(const std::string& path, Kind kind) {
  LoadedImage img = load_image(path, Fit::crop);
  // What follows relies on exactly kPixels pixels, so a picture of any other size is stopped here.
  if (img.rgba.width != kWidth || img.rgba.height != kHeight)
    throw Error(path + " could not be brought to 320x200");
  QuantiseOptions q;
  // Title and dots are dealt with before the shortcut for indexed pictures, so even a picture with
  // a palette of its own has its colours assigned anew, in the way its role needs.
  if (kind == Kind::title) return quantise_for_text(img.rgba, q);
  if (kind == Kind::dots) {
    // Entries 64-127 are the dots' own, and black space is where they show.
    q.keep = parse_entries("64-127");
    q.fixed.set(0);
    return quantise(img.rgba, q);
  }
  // A picture that already has a palette and the full size is used as it is, with its own colour
  // entries.
  if (img.indexed && img.indexed->width == kWidth && img.indexed->height == kHeight) return *img.indexed;
  return quantise(img.rgba, q);
}

// Each frame is kept as full colour and, where it has a palette and the right size, as an indexed
// picture too. The indexed list is complete, and used, only if every frame qualified.
std::vector<IndexedImage> frames_from(const Source& s) {
  std::vector<RgbaImage> rgba;
  std::vector<IndexedImage> indexed;
  bool all_indexed = true;
  auto take = [&](const std::string& file) {
    // Anything but a PNG goes through the video reader, which may return several frames. A GIF
    // lying inside the folder thus adds its frames at its place in the name order.
    if (is_png_file(file)) {
      LoadedImage img = load_image(file, Fit::crop);
      if (img.indexed && img.indexed->width == kWidth && img.indexed->height == kHeight) indexed.push_back(*img.indexed);
      else all_indexed = false;
      rgba.push_back(std::move(img.rgba));
    } else {
      all_indexed = false;
      for (auto& f : load_video_frames(file, Fit::crop)) rgba.push_back(std::move(f));
    }
  };
  if (s.is_dir) {
    for (const std::string& f : frame_files(s.path)) take(f);
  } else {
    take(s.path);
  }
  if (rgba.empty()) throw Error(s.path + " holds no frames");
  // Frames that all came with palettes keep their own pixels and colours. A single one without
  // makes the whole sequence go through the shared palette below.
  if (all_indexed) return indexed;
  QuantiseOptions q;
  q.dither = 0;  // dithering makes the deltas larger
  return quantise_shared(rgba, q);
}

std::vector<uint8_t> font_from(const Source& s, std::vector<std::string>* warnings) {
  FontOptions o;
  o.fill_width = true;
  o.file = kPlaceholderFont;
  o.size_px = kPlaceholderFontSize;
  if (!s.path.empty()) {
    // Three cases: no source keeps the defaults above, a .txt file names the font, and any other
    // file is taken to be the font itself.
    if (s.name.size() > 4 && s.name.compare(s.name.size() - 4, 4, ".txt") == 0) {
      auto lines = setting_lines(text_of(read_bytes(s.path)));
      if (lines.empty()) throw Error(s.path + " names no font file");
      o.file = lines[0];
      // The size when font.txt has no size line. If it has several, the last one counts.
      o.size_px = 20;
      for (size_t i = 1; i < lines.size(); ++i) {
        int n = 0;
        char tail = 0;
        // The %c is there to catch what follows the number. "size 20" fills one field and passes;
        // "size 20px" fills two and is refused, as is a line that is no size line at all.
        if (std::sscanf(lines[i].c_str(), "size %d%c", &n, &tail) != 1 || n < 4 || n > 64)
          throw Error(s.path + ": \"" + lines[i] + "\" is not a size from 4 to 64 (size 20, say)");
        o.size_px = n;
      }
    } else {
      o.file = s.path;
      o.size_px = 20;
    }
  }
  BuiltFont f = build_font(o);
  // However many glyphs are cut, one warning is given, with their number and the first of them as
  // an example.
  if (!f.warnings.empty())
    warnings->push_back(s.name + ": " + std::to_string(f.warnings.size()) + " glyphs are cut at the cell's edge (" +
                        f.warnings.front() + "); a smaller size in font.txt keeps them whole");
  return f.bytes;
}

std::vector<uint8_t> block_order_from(const std::string& text, const std::string& name) {
  auto lines = setting_lines(text);
  // Only the first setting line is used, and a file with comments alone means random.
  std::string pattern = lines.empty() ? "random" : lines[0];
  uint32_t seed = 1;
  // "random 7" is split into the pattern "random" and the rest "7", giving seed 7. The rest cannot
  // be blank, because setting_lines has already cut the blanks at the end.
  if (size_t sp = pattern.find_first_of(" \t"); sp != std::string::npos) {
    std::string rest = pattern.substr(pattern.find_first_not_of(" \t", sp));
    pattern = pattern.substr(0, sp);
    char* end = nullptr;
    unsigned long v = std::strtoul(rest.c_str(), &end, 10);
    // A character left over after the number, as in "7x", shows in *end. The upper limit keeps the
    // conversion to 32 bits below from dropping digits.
    if (pattern != "random" || *end || rest.empty() || v > 4294967295ul)
      throw Error(name + ": \"" + lines[0] + "\": only random takes a seed, a whole number");
    seed = static_cast<uint32_t>(v);
  }
  auto p = parse_block_pattern(pattern);
  // Checked after the seed, so "spiral 7" is refused for its seed and a misspelt name on its own
  // is refused here.
  if (!p) throw Error(name + ": \"" + pattern + "\" is not random, raster, spiral, diagonal or centre");
  return make_block_order(*p, seed);
}

// The bytes of one data file; warnings (with their file) go to *warnings.
std::vector<uint8_t> make_data_file(const RoleInfo& r, const Source& s, std::vector<std::string>* warnings) {
  const bool placeholder = s.path.empty();
  switch (r.kind) {
    case Kind::picture:
    case Kind::title:
    case Kind::dots:
    case Kind::tiles: {
      IndexedImage img = placeholder ? placeholder_picture(r) : picture_from(s.path, r.kind);
      // A placeholder is drawn with fixed entries that take no account of those the show needs for
      // itself in these two roles. It is turned into full colour and then reduced like a user's
      // picture.
      if (placeholder && (r.kind == Kind::title || r.kind == Kind::dots)) {
        // The placeholder goes the same way as a picture of one's own.
        QuantiseOptions q;
        RgbaImage rgba;
        rgba.width = kWidth;
        rgba.height = kHeight;
        rgba.rgba.resize(kPixels * 4);
        // Looks up each pixel's three palette bytes at 3 * entry and writes them as four, the last
        // being full opacity.
        for (int i = 0; i < kPixels; ++i) {
          for (int c = 0; c < 3; ++c)
            rgba.rgba[static_cast<size_t>(4 * i + c)] = img.palette[static_cast<size_t>(3 * img.pixels[static_cast<size_t>(i)] + c)];
          rgba.rgba[static_cast<size_t>(4 * i + 3)] = 255;
        }
        if (r.kind == Kind::title) {
          img = quantise_for_text(rgba, q);
        } else {
          // The same settings as for the dots in picture_from. Change the two together, or the
          // placeholder and a user's picture will end up with different entries.
          q.keep = parse_entries("64-127");
          q.fixed.set(0);
          img = quantise(rgba, q);
        }
      }
      return encode_pcx(img);
    }
    case Kind::animation: {
      std::vector<IndexedImage> frames = placeholder ? placeholder_frames(r) : frames_from(s);
      FliOptions fo;
      if (placeholder) fo.speed = 3;
      auto file = encode_fli(frames, fo);
      // The finished file is read back and judged, so the warning is about what was really
      // encoded. An empty text means that there is nothing to warn of.
      if (std::string tearing = describe_tearing(read_fli(file, false), fo.budget); !tearing.empty())
        warnings->push_back((placeholder ? r.role.stem : s.name) + std::string(": ") + tearing);
      return file;
    }
    case Kind::pages: {
      std::string text = placeholder ? kPlaceholderPages : text_of(read_bytes(s.path));
      BuiltScript script = build_script(text);
      const std::string name = placeholder ? std::string("08-pages.txt") : s.name;
      // Errors are printed as they are found and the throw waits until the end, so one build shows
      // each mistake in the pages. Warnings go back to build_show, which prints them once the file
      // is made.
      int errors = 0;
      for (const ScriptProblem& p : script.problems) {
        std::string where = name + (p.line > 0 ? ":" + std::to_string(p.line) : std::string()) + ": ";
        if (p.error) {
          std::fprintf(stderr, "vemokit build: error: %s%s\n", where.c_str(), p.message().c_str());
          ++errors;
        } else {
          warnings->push_back(where + p.message());
        }
      }
      if (errors) throw Error(name + ": the pages are not built (" + std::to_string(errors) +
                              (errors == 1 ? " error" : " errors") + ")");
      if (script.bytes.empty()) throw Error(name + ": no pages");
      return script.bytes;
    }
    case Kind::dissolve:
      return block_order_from(placeholder ? kPlaceholderDissolve : text_of(read_bytes(s.path)),
                              placeholder ? "07-title-dissolve.txt" : s.name);
    case Kind::font:
      // font_from deals with a missing source itself, so the placeholder flag is not needed here.
      return font_from(s, warnings);
    case Kind::music: {
      // A module is passed on byte for byte, with no conversion.
      if (!placeholder) return read_bytes(s.path);
      std::string tune = bundled_music();
      // build_show skips the music before it gets here when there is neither a source nor a tune;
      // this guards any other caller.
      if (tune.empty()) throw Error("this kit has no tune to stand in for music.xm: put a module of your own there");
      return read_bytes(tune);
    }
  }
  // Each kind returns or throws above. A new kind needs a case of its own, or its data file would
  // be written empty.
  return {};
}

// ------------------------------------------------------------ the manifest

struct ManifestEntry {
  std::string key;     // what the file was made from
  std::string output;  // the hash of what was written
  // Lets build_show compare whole manifests to find out whether anything has changed.
  bool operator==(const ManifestEntry&) const = default;
};

std::map<std::string, ManifestEntry> read_manifest(const std::string& path) {
  std::map<std::string, ManifestEntry> m;
  std::ifstream in(path);
  std::string line;
  // A file that is missing, empty or headed differently gives an empty map, which leads to a full
  // rebuild and not to an error.
  if (!std::getline(in, line) || line != kManifestHead) return m;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string target;
    ManifestEntry e;
    // A line with fewer than three fields is passed over. The file it was about then has no entry
    // and is made again.
    if (f >> target >> e.key >> e.output) m[target] = e;
  }
  return m;
}

void write_manifest(const std::string& path, const std::map<std::string, ManifestEntry>& m) {
  std::string text = std::string(kManifestHead) + "\n";
  for (const auto& [target, e] : m) text += target + " " + e.key + " " + e.output + "\n";
  write_beside(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool dir_is_empty(const std::string& dir) {
  // Files whose names start with a dot count, so a directory with just a hidden file in it is not
  // empty.
  std::error_code ec;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator();
}

}  // namespace

void new_source_folder(const std::string& dir) {
  std::error_code ec;
  // symlink_status looks at the link itself. A link under this name, even one that leads nowhere
  // or to an empty folder, therefore counts as something already there.
  if (fs::exists(fs::symlink_status(dir, ec)) && !(fs::is_directory(fs::symlink_status(dir, ec)) && dir_is_empty(dir)))
    throw Error(dir + " is already there: name a new folder (or an empty one)");
  fs::path target = fs::absolute(dir).lexically_normal();
  // A name given with a closing slash, such as "shows/", has an empty last part after normalising.
  // Its parent is then the folder meant, and the name for the temporary folder can be formed.
  if (target.filename().empty()) target = target.parent_path();
  // Made beside its place under a name nobody can guess, then renamed: an
  // interrupted run leaves no half folder under the name.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // Blocks the signals before the temporary folder exists and until it has been renamed or
  // removed, so Ctrl+C takes effect only after that.
  SignalsHeld held;
  if (mkdtemp(tmpl.data()) == nullptr) throw Error("cannot make " + dir + ": " + std::strerror(errno));
  try {
    for (const RoleInfo& r : roles()) {
      const std::string file = tmpl + "/" + r.placeholder;
      switch (r.kind) {
        case Kind::picture:
        case Kind::title:
        case Kind::dots:
        case Kind::tiles:
          write_png(file, placeholder_picture(r));
          break;
        case Kind::animation: {
          fs::create_directory(file);
          auto frames = placeholder_frames(r);
          for (size_t k = 0; k < frames.size(); ++k) {
            char name[32];
            // Numbered from 1 with two digits. With 24 frames, the text order used by frame_files
            // is then also the order of the numbers.
            std::snprintf(name, sizeof name, "/frame-%02zu.png", k + 1);
            write_png(file + name, frames[k]);
          }
          break;
        }
        case Kind::pages:
          write_beside(file, std::vector<uint8_t>(kPlaceholderPages, kPlaceholderPages + std::strlen(kPlaceholderPages)));
          break;
        case Kind::dissolve:
          write_beside(file,
                       std::vector<uint8_t>(kPlaceholderDissolve, kPlaceholderDissolve + std::strlen(kPlaceholderDissolve)));
          break;
        case Kind::font: {
          std::string t = placeholder_font_text();
          write_beside(file, std::vector<uint8_t>(t.begin(), t.end()));
          break;
        }
        case Kind::music: {
          std::string tune = bundled_music();
          // Without a tune the folder simply has no music.xm, and a later build says so.
          if (!tune.empty()) write_beside(file, read_bytes(tune));
          break;
        }
      }
    }
    std::string readme = folder_readme();
    write_beside(tmpl + "/README.txt", std::vector<uint8_t>(readme.begin(), readme.end()));
    // The umask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process, so a file created by another thread in between would get the wrong mode.
    const mode_t mask = umask(0);
    umask(mask);
    // The folder gets the rights an ordinary mkdir would give: 0755 under a umask of 022.
    chmod(tmpl.c_str(), 0777 & ~mask);  // mkdtemp made it the owner's alone
    // rename may replace an empty directory but not one with files in it, so if the target has
    // been filled since the check above, this fails and leaves it alone.
    if (std::rename(tmpl.c_str(), target.c_str()) != 0)
      throw Error("cannot make " + dir + ": " + std::strerror(errno));
  } catch (...) {
    // Takes the error code form so that trouble in clearing up does not replace the exception
    // being passed on.
    fs::remove_all(tmpl, ec);
    throw;
  }
}

BuildReport build_show(const std::string& src, const std::string& out, bool quiet) {
  BuildReport report;
  std::error_code ec;
  if (!fs::is_directory(src, ec)) throw Error(src + " is not a folder (vemokit new makes one)");
  // Compares the directories themselves and not their names, so another spelling or a link to the
  // source folder is caught as well.
  if (fs::exists(out, ec) && fs::equivalent(src, out, ec)) throw Error("the show cannot go into its own source folder");
  const std::string manifest_path = out + "/" + kManifest;
  if (!fs::exists(out, ec)) {
    // create_directories also returns false when it found nothing to make, so only a false
    // together with an error code is a failure.
    if (!fs::create_directories(out, ec) && ec) throw Error("cannot make " + out + ": " + ec.message());
  } else if (!fs::is_directory(out, ec)) {
    throw Error(out + " is not a directory");
  } else if (!fs::exists(manifest_path, ec) && !dir_is_empty(out)) {
    // Keeps a build from mixing its files into, or writing over, a directory of the user's. An
    // empty directory or one with a manifest is accepted.
    throw Error(out + " holds files that vemokit build did not make: name a new or empty directory");
  }
  auto manifest = read_manifest(manifest_path);
  int failed = 0;  // parts that could not be made
  auto warn = [&](const std::string& w) {
    std::fprintf(stderr, "vemokit build: warning: %s\n", w.c_str());
    report.warnings.push_back(w);
  };
  // Kept to tell at the end whether the manifest has to be written at all.
  auto old_manifest = manifest;

  // Writes one file unless it is the one made from the same source before.
  auto make = [&](const std::string& target, const std::string& key, const std::string& from,
                  const std::function<std::vector<uint8_t>()>& bytes, mode_t mode) {
    const std::string path = out + "/" + target;
    auto it = manifest.find(target);
    // A file is kept only if its source key is the same and its bytes still hash to what was
    // written. One that was deleted or edited by hand in the show directory is therefore made
    // again.
    if (it != manifest.end() && it->second.key == key && fs::is_regular_file(path, ec) &&
        hash_of(read_bytes(path)) == it->second.output) {
      report.kept.push_back(target);
      return;
    }
    // This may throw. Nothing has been written by then, so the old file and its old entry stay,
    // and the next build tries again because the key still differs.
    std::vector<uint8_t> b = bytes();
    write_beside(path, b, mode);
    // Entered only after the file is in place. The other way round, a failed write would leave an
    // entry for a file that was not made.
    manifest[target] = {key, hash_of(b)};
    report.made.push_back(target);
    if (!quiet) std::printf("vemokit build: made %s from %s\n", target.c_str(), from.c_str());
    std::fflush(stdout);
  };

  try {
    for (const RoleInfo& r : roles()) {
      try {
        Source s = find_source(src, r);
        // Music is the one part that can be left out altogether; any other missing source gets a
        // placeholder.
        if (s.path.empty() && r.kind == Kind::music && bundled_music().empty()) {
          warn(src + " has no " + r.placeholder + ", and this kit has no tune to stand in: the show has no music");
          continue;
        }
        if (s.path.empty())
          warn(src + " has no " + r.placeholder + (r.kind == Kind::animation ? " (folder or file)" : "") +
               ": a placeholder stands in");
        // Filled only when the file is really made, so the warnings about its contents do not come
        // up again while it is kept. The warning of a missing source, given above, comes at each
        // build.
        std::vector<std::string> warnings;
        make(r.role.target, source_key(r, s), s.path.empty() ? std::string("a placeholder") : s.name,
             [&] { return make_data_file(r, s, &warnings); }, 0644);
        for (const std::string& w : warnings) warn(w);
      } catch (const std::exception& e) {
        // The other parts are still made; the old file of this one stays.
        std::fprintf(stderr, "vemokit build: error: %s\n", e.what());
        // Counted rather than thrown, so that one run reports the trouble of all the parts.
        ++failed;
      }
    }
    // The show program and the music player, from this kit's build or
    // installation.
    for (const auto& [target, program, what] :
         {std::tuple{std::string("vemo.exe"), show_program(), "the show program"},
          std::tuple{std::string("vemodata.69"), music_player(), "the music player"}}) {
      // Unlike a part that fails, a missing program ends the build, since the show cannot run
      // without it.
      if (program.empty()) throw Error(std::string("this kit has no ") + what + " to put in the show");
      std::vector<uint8_t> bytes = read_bytes(program);
      // The program is copied as it is, so the hash of its bytes serves as its key, and a newly
      // built program is copied at the next build.
      make(target, hash_of(bytes), std::string(what) + " " + program, [&] { return bytes; }, 0755);
    }
  } catch (...) {
    // Records what was made before the failure, so that the next build can keep those files.
    if (manifest != old_manifest) write_manifest(manifest_path, manifest);
    throw;
  }
  if (manifest != old_manifest || !fs::exists(manifest_path, ec)) write_manifest(manifest_path, manifest);

  // Looks at the whole directory, kept files included, so a problem that is still there is
  // reported by each build and not just by the one that caused it.
  for (const ShowProblem& p : check_show(out)) {
    std::fprintf(stderr, "vemokit build: %s: %s/%s\n", platform::severity_name(p.severity), out.c_str(), p.text.c_str());
    if (p.severity == Severity::error) ++report.errors;
    else report.warnings.push_back(p.text);
  }
  if (failed)
    std::fprintf(stderr, "vemokit build: %s is not complete: %d part%s could not be made\n", out.c_str(), failed,
                 failed == 1 ? "" : "s");
  // Failed parts count as errors, and so give the build command exit status 1 and keep watch from
  // starting the show.
  report.errors += failed;
  if (!quiet && report.made.empty() && report.errors == 0) std::printf("vemokit build: %s is up to date\n", out.c_str());
  return report;
}

namespace {

// ------------------------------------------------------------ watch

// True when `name` (a name in the folder, or FOLDER/NAME in an animation's
// folder) is a source of the show: other files (notes, a show built into
// the folder) change nothing.
bool is_source_name(const std::string& name) {
  // Examples: "02-intro-animation/frame-01.png" and "font.ttf" are sources. "README.txt" is not,
  // and neither is "03-intro-picture/x.png", since only an animation may be a folder.
  for (const RoleInfo& r : roles()) {
    const std::string stem = r.role.stem;
    if (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 &&
        (name[stem.size()] == '.' || (r.kind == Kind::animation && name[stem.size()] == '/')))
      return true;
    if (name == stem && r.kind == Kind::animation) return true;
  }
  return false;
}

// The part to replay from when these sources changed: the earliest in the
// show. For the pages, the page of the first line that changed.
std::string part_for(const std::set<std::string>& changed, const std::string& old_pages, const std::string& new_pages) {
  // The outer loop goes over the roles and not over the changes, so their order decides: with
  // 08-pages.txt and 09-dots-background.png both changed, the page is returned.
  for (const RoleInfo& r : roles()) {
    bool hit = false;
    for (const std::string& name : changed) {
      const std::string stem = r.role.stem;
      hit = hit || name == stem || (name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 &&
                                    (name[stem.size()] == '.' || name[stem.size()] == '/'));
    }
    if (!hit) continue;
    if (r.kind != Kind::pages) return r.role.part;
    // The page of the first line that changed: pages end at a line ****.
    std::istringstream a(old_pages), b(new_pages);
    std::string la, lb;
    // pages is the number of the page that the reading has come to, and page the one where the
    // first difference was found.
    int page = 1, pages = 1;
    bool found = false;
    for (;;) {
      // Both texts are read in each round, to stay in step line by line. The loop ends with the
      // new text, as only its pages can be played.
      bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
      if (!gb) break;
      // A missing old line counts as a difference, so text added at the end is found too.
      if (!found && (!ga || la != lb)) {
        found = true;
        page = pages;
      }
      // Counted after the comparison, so a separator that changed still belongs to the page it
      // ends.
      if (lb == "****" || lb == "****\r") ++pages;
    }
    // No line of the new text differs when nothing changed or when lines were just cut from the
    // end; the pages are then played from the first.
    if (!found) page = 1;
    // The separator after the last page has already counted one page more. Three pages, each ended
    // by ****, leave pages at 4, so a line added after the last separator would ask for page 4 and
    // is brought back to 3.
    return "page:" + std::to_string(std::min(page, std::max(1, pages - 1)));
  }
  return "";
}

std::string pages_text(const std::string& src) {
  for (const RoleInfo& r : roles())
    if (r.kind == Kind::pages) {
      try {
        Source s = find_source(src, r);
        return s.path.empty() ? std::string() : text_of(read_bytes(s.path));
      } catch (const Error&) {
        // Two sources for the pages, say, are an error that the build reports; here it merely
        // means that there is no text to compare.
        return "";
      }
    }
  return "";
}

// Starts vemo-play on the show, from `part` ("" from the start; in a window
// the part file names it, and `said` is what it names).
pid_t start_player(const std::string& out, const std::string& part, const std::vector<std::string>& extra,
                   const std::string& said = "") {
  std::string host = host_program();
  if (host.empty()) throw Error("this kit has no vemo-play to play the show with");
  std::vector<std::string> args = {host, "-C", out};
  if (!part.empty()) args.insert(args.end(), {"--from", part});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not be changed or moved from here
  // until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Brings out what is still buffered before the player begins to write to the same terminal.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // A blocked signal stays blocked across exec, and watch has blocked SIGTERM and others.
    // Without this the player would not get the SIGTERM of stop_player, which would then wait for
    // it without end.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    // The child writes straight to the descriptor and leaves by _exit, so it runs none of the
    // parent's exit handlers and flushes none of its buffers. The parent sees the 127 as an
    // ordinary exit status.
    dprintf(2, "vemokit watch: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  if (pid < 0) throw Error(std::string("cannot start vemo-play: ") + std::strerror(errno));
  // With the part file in use, no part is given on the command line, and the message takes its
  // text from said.
  const std::string shown = part.empty() ? said : part;
  std::printf("vemokit watch: playing %s%s\n", out.c_str(), shown.empty() ? "" : (" from " + shown).c_str());
  std::fflush(stdout);
  return pid;
}

void stop_player(pid_t& pid) {
  // This test matters: kill with -1, the value for no player, would send the signal to every
  // process of the user.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  // Waits until the player is really gone, so that two shows do not run at once and no zombie is
  // left. The wait is repeated if a signal breaks it off.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

// Watches the folder and its animation folders.
void add_watches(int fd, const std::string& src, std::map<int, std::string>* dirs) {
  // Editors save in different ways: some write the file in place, which ends in a close, and
  // others write a new one and move it over the old. The mask covers both, along with removal and
  // changed attributes.
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
  auto add = [&](const std::string& path, const std::string& prefix) {
    int wd = inotify_add_watch(fd, path.c_str(), mask | IN_ONLYDIR);
    // Watching a directory a second time gives the same descriptor again, so the whole function
    // can be called anew when a folder appears. The prefix turns the bare names in events into
    // paths such as "02-intro-animation/frame-01.png".
    if (wd >= 0) (*dirs)[wd] = prefix;
  };
  add(src, "");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(src, ec))
    if (e.is_directory(ec) && is_source_name(e.path().filename().string()))
      add(e.path().string(), e.path().filename().string() + "/");
}

// Turns any failure into a printed line and false, so watching goes on until the source is put
// right. Warnings alone still give true.
bool build_and_say(const std::string& src, const std::string& out) {
  try {
    BuildReport r = build_show(src, out);
    return r.errors == 0;
  } catch (const Error& e) {
    std::fprintf(stderr, "vemokit watch: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemokit watch: %s\n", e.what());
  }
  return false;
}

// In a window one vemo-play plays round after round, each from the part
// named in this file, and a new round begins at SIGUSR1: the window stays
// open from one change to the next. Headless, each change starts a run of
// its own, which ends with the show.
constexpr const char* kPartFile = ".vemokit-part";

bool have_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

int watch(const std::string& src, const std::string& out, std::vector<std::string> player_args) {
  const bool window = have_display();
  const std::string part_file = out + "/" + kPartFile;
  if (window) player_args.insert(player_args.end(), {"--loop", "--from", "@" + part_file});
  auto name_part = [&](const std::string& part) {
    // An empty part gives a file with just a line end, which stands for the start of the show.
    // Writing beside and renaming means the player cannot read a half written name. The show
    // directory must exist, so this is called only after a good build.
    std::string text = part + "\n";
    write_beside(part_file, std::vector<uint8_t>(text.begin(), text.end()));
  };
  // The signals come through a descriptor, beside the folder's changes.
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&mask, s);
  // The signals must be blocked, or they would act in their usual way and not wait in the
  // descriptor to be read.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  // Not blocking, because the loop below reads until nothing is left. The close-on-exec flags keep
  // both descriptors out of the player.
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (sfd < 0 || ifd < 0) throw Error(std::string("cannot watch ") + src + ": " + std::strerror(errno));
  std::map<int, std::string> dirs;
  // Set up before the first build, so a change made while it runs is waiting in the queue when the
  // loop starts.
  add_watches(ifd, src, &dirs);
  if (dirs.empty()) throw Error("cannot watch " + src + ": " + std::strerror(errno));

  pid_t player = -1;
  if (build_and_say(src, out)) {
    // The part file has to be there before the player starts, since the player is told on its
    // command line to read it.
    if (window) name_part("");
    player = start_player(out, "", player_args);
  }
  // The text the next change is compared with, to find the page that changed.
  std::string pages = pages_text(src);
  std::printf("vemokit watch: watching %s (Ctrl+C ends)\n", src.c_str());
  std::fflush(stdout);

  std::set<std::string> changed;
  int result = 0;
  for (;;) {
    pollfd fds[2] = {{ifd, POLLIN, 0}, {sfd, POLLIN, 0}};
    // After a change, wait until the folder has been quiet for a moment:
    // an editor or a copy writes a file in several steps.
    int n = poll(fds, 2, changed.empty() ? -1 : 300);
    // With nothing changed the wait has no limit. Once something has changed, poll returns 0 after
    // 300 ms without events, and each new event starts the time again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(std::string("cannot watch ") + src + ": " + std::strerror(errno));
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si{};
      if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGCHLD) {
          int status;
          // This SIGCHLD may come from a player that stop_player has already waited for. Asking
          // for the current player alone, without waiting, then finds it still running and leaves
          // it be.
          while (player > 0 && waitpid(player, &status, WNOHANG) == player) {
            player = -1;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
              std::printf("vemokit watch: vemo-play ended with status %d; it plays again at the next change\n",
                          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            else
              std::printf(window ? "vemokit watch: the window was closed; it opens again at the next change\n"
                                 : "vemokit watch: the show is over; it plays again at the next change\n");
            std::fflush(stdout);
          }
        } else {
          // The usual status of a command ended by a signal: Ctrl+C is signal 2 and gives 130. The
          // break leaves the main loop, and the player is stopped after it.
          result = 128 + static_cast<int>(si.ssi_signo);
          break;
        }
      }
    }
    if (fds[0].revents & POLLIN) {
      // Aligned because the bytes are read as event structures.
      alignas(inotify_event) char buf[8192];
      ssize_t len;
      // Takes everything that is queued. The descriptor does not block, so the read fails once the
      // queue is empty and the loop ends.
      while ((len = read(ifd, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // Events vary in length: ev->len bytes of name, padding included, follow the fixed part.
          p += sizeof(inotify_event) + ev->len;
          // An event without a name is about the watched directory itself and names no file.
          if (ev->len == 0) continue;
          std::string name = ev->name;
          if (is_side_file(name)) continue;
          std::string prefix = dirs.count(ev->wd) ? dirs[ev->wd] : "";
          // A folder that has just appeared may be an animation and needs a watch of its own.
          // Files put into it before the watch is set bring no event, but the folder's own name
          // counts as a change, and the build reads what it then holds.
          if (prefix.empty() && (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)))
            add_watches(ifd, src, &dirs);
          std::string path = prefix.empty() ? name : prefix + name;
          if (is_source_name(path)) changed.insert(path);
        }
      }
      // Back to poll, so the quiet time starts afresh after each batch of changes.
      continue;
    }
    if (n == 0 && !changed.empty()) {
      std::string new_pages = pages_text(src);
      std::string part = part_for(changed, pages, new_pages);
      pages = new_pages;
      changed.clear();
      // Without a window the running show is ended before its files are replaced. In a window the
      // player stays, and is told of the new round further down.
      if (!window) stop_player(player);
      if (!build_and_say(src, out)) continue;
      if (!window) {
        player = start_player(out, part, player_args);
        continue;
      }
      // Written before the signal is sent; the other way round, the player could begin its round
      // from the old part.
      name_part(part);
      if (player > 0) {
        kill(player, SIGUSR1);  // the next round, from the part
        std::printf("vemokit watch: playing %s%s\n", out.c_str(), part.empty() ? "" : (" from " + part).c_str());
        std::fflush(stdout);
      } else {
        // The window had been closed, so a new player is started. It finds the part in the file,
        // and the last argument only serves the message.
        player = start_player(out, "", player_args, part);
      }
    }
  }
  stop_player(player);
  close(ifd);
  close(sfd);
  return result;
}

// ------------------------------------------------------------ commands

const char* kNewHelp =
    "usage: vemokit new DIR\n"
    "       (or vemokit new -o DIR)\n"
    "\n"
    "Makes DIR, the source folder of a show of your own: one file for every\n"
    "part of the show, named by its part and numbered in the order the show\n"
    "shows it (01-intro-picture.png first, 11-last-picture.png last, then\n"
    "font.txt and music.xm), each a working placeholder, and a README.txt\n"
    "that tells what each file does and when it is seen. Replace the files\n"
    "with your own, keeping the names before the dot, and build the show\n"
    "with vemokit build. DIR must not be there yet (or be empty).\n";

const char* kBuildHelp =
    "usage: vemokit build [-q] SRC -o OUT\n"
    "       (or the output after the source: vemokit build SRC OUT)\n"
    "\n"
    "Turns the source folder SRC (see vemokit new) into the show directory\n"
    "OUT: every data file of the show, the show program vemo.exe and the\n"
    "music player with its music; then checks it as vemokit check does.\n"
    "A part SRC has no file for gets the placeholder of vemokit new, with a\n"
    "warning. Only what changed is made again: OUT keeps a manifest\n"
    "(.vemokit-build) of what each file was made from, and a file whose\n"
    "source is the same is left as it is. Each file made is named on stdout,\n"
    "one line a file; warnings and errors go to stderr. Every file is written\n"
    "beside its place and renamed, so a failed build leaves the old file\n"
    "whole. OUT must be new, empty, or a show vemokit build made.\n"
    "\n"
    "Exit status: 0 the show is built (maybe with warnings); 1 a source could\n"
    "not be made into its file, or the check found an error.\n"
    "\n"
    "options:\n"
    "  -q, --quiet   say nothing of the files made\n"
    "  -o, --output OUT  the show directory to write\n"
    "  -h, --help    show this help\n";

const char* kWatchHelp =
    "usage: vemokit watch [--speed S] [--fullscreen] SRC [-o OUT]\n"
    "       (or the output after the source: vemokit watch SRC OUT)\n"
    "\n"
    "Builds the show from the source folder SRC into OUT (as vemokit build;\n"
    "by default SRC.show beside it) and plays it with vemo-play in a window;\n"
    "then, at every change in SRC, builds again and plays the show again from\n"
    "the part that changed: from the animation after an intro picture, the\n"
    "title, the page whose text changed, the effect whose picture changed,\n"
    "the finale. Changes are seen through inotify as they happen. Ctrl+C\n"
    "ends it, and the window with it.\n"
    "\n"
    "options:\n"
    "  --speed S      vemo-play's --speed: native, vintage (default) or N\n"
    "  --fullscreen   play in fullscreen\n"
    "  -o, --output OUT  the show directory to build into\n"
    "  -h, --help     show this help\n";

// Options, then positional arguments; "--" ends the options.
struct Parsed {
  std::vector<std::string> positional;
  // An option given again replaces its earlier value.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
};

Parsed parse(const std::vector<std::string>& args, const std::set<std::string>& flags,
             const std::set<std::string>& valued, size_t min, size_t max) {
  Parsed p;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      if (flags.count(a)) {
        p.flags.insert(a);
      } else if (valued.count(a)) {
        if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
        // The next argument is taken whatever it looks like, so a value may start with a dash.
        p.values[a] = args[++i];
      } else {
        throw UsageError{"unknown option " + a};
      }
    } else {
      p.positional.push_back(a);
    }
  }
  // The limits leave room for the output as a positional argument. Whether it was also given as an
  // option is settled later, in output_of.
  if (p.positional.size() < min) throw UsageError{"missing arguments"};
  if (p.positional.size() > max) throw UsageError{"too many arguments"};
  return p;
}

// The output by -o DIR (or --output DIR), as every command of the kit
// takes it, or else the positional argument in its place: the last of
// `count` (`optional`: it may be left out).
std::optional<std::string> output_of(Parsed& p, size_t count, bool optional) {
  std::optional<std::string> out;
  for (const char* o : {"-o", "--output"})
    if (p.values.count(o)) {
      // Naming the output by both spellings is refused, even if the two agree.
      if (out) throw UsageError{"the output is named twice"};
      out = p.values[o];
      if (out->empty()) throw UsageError{"-o needs a file name"};
    }
  if (out) {
    // With the output given as an option, its positional place must be empty. For build, count is
    // 2, so "SRC OUT -o X" leaves two arguments and is refused.
    if (p.positional.size() >= count) throw UsageError{"too many arguments"};
    return out;
  }
  if (p.positional.size() < count) {
    if (optional) return std::nullopt;
    throw UsageError{count == 1 ? "missing arguments" : "no output: name it with -o DIR"};
  }
  out = p.positional.back();
  // Taken off the list, so that only the source is left in it for the caller.
  p.positional.pop_back();
  return out;
}

int cmd_new(const std::vector<std::string>& args) {
  // At least 0 arguments, because with -o there is no positional one. output_of then refuses a
  // call that names no folder.
  Parsed p = parse(args, {}, {"-o", "--output"}, 0, 1);
  const std::string dir = *output_of(p, 1, false);
  new_source_folder(dir);
  std::printf("vemokit new: made %s; read %s/README.txt, then: vemokit build %s SHOWDIR\n", dir.c_str(), dir.c_str(),
              dir.c_str());
  return 0;
}

int cmd_build(const std::vector<std::string>& args) {
  Parsed p = parse(args, {"-q", "--quiet"}, {"-o", "--output"}, 1, 2);
  // The result can be used without a test: when the output is not optional, output_of returns a
  // value or throws.
  const std::string out = *output_of(p, 2, false);
  BuildReport r = build_show(p.positional[0], out, p.flags.count("-q") || p.flags.count("--quiet"));
  return r.errors ? 1 : 0;
}

int cmd_watch(const std::vector<std::string>& args) {
  Parsed p = parse(args, {"--fullscreen"}, {"--speed", "-o", "--output"}, 1, 2);
  const std::optional<std::string> given = output_of(p, 2, true);
  // Closing slashes are cut so that "my/" gives "my.show" beside the folder; left in, they would
  // give "my/.show" inside it. A lone "/" is kept.
  std::string src = p.positional[0];
  while (src.size() > 1 && src.back() == '/') src.pop_back();
  std::string out = given ? *given : src + ".show";
  std::vector<std::string> extra;
  if (p.values.count("--speed")) extra.insert(extra.end(), {"--speed", p.values["--speed"]});
  if (p.flags.count("--fullscreen")) extra.push_back("--fullscreen");
  return watch(src, out, extra);
}

}  // namespace

const std::vector<ProjectCommand>& project_commands() {
  static const std::vector<ProjectCommand> c = {
      {"new", "a source folder of placeholders for a show of your own", kNewHelp, cmd_new},
      {"build", "a whole show directory from a source folder, remaking what changed", kBuildHelp, cmd_build},
      {"watch", "build at every change and replay the show from the part that changed", kWatchHelp, cmd_watch},
  };
  return c;
}

}  // namespace vemo::kit
