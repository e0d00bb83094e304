// The show reads seven pictures, two animations, a font, a block order and
// a script, and names a music player and its music: each is checked here
// for what the show and its readers need of it.
#include "check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "animation.h"
#include "blockorder.h"
#include "font.h"
#include "picture.h"
#include "quantise.h"
#include "script.h"

namespace vemo::kit {

namespace {

using Out = std::vector<ShowProblem>;

void warn(Out& out, const std::string& name, const std::string& what) {
  out.push_back({Severity::warning, name, name + ": " + what});
}

void check_picture(const std::string& name, std::span<const uint8_t> bytes, Out& out) {
  DecodedPcx d = decode_pcx(bytes);
  for (const auto& p : d.problems) warn(out, name, p);
  if (d.picture.pixels.empty() || !d.has_palette) return;
  const auto& px = d.picture.pixels;
  Palette p6 = narrow(d.picture.palette);
  Palette shown = widen(p6);
  if (name == "vemodata.005") {
    // The dot field draws only on index 0 and replaces entries 64-127.
    long zero = 0, ramp = 0;
    for (uint8_t v : px) zero += v == 0, ramp += v >= 64 && v <= 127;
    if (zero == 0) warn(out, name, "no pixel has index 0, so the dot field's dots show nowhere");
    if (ramp > 0)
      warn(out, name, std::to_string(ramp) + " pixels use entries 64-127, whose colours the dot field replaces");
  }
  if (name == "vemodata.112") {
    // Text is drawn by flipping bit 2 of each index: where entry i and
    // entry i XOR 4 look alike, the text cannot be read.
    long faint = 0;
    for (uint8_t v : px) faint += std::abs(luma(shown, v) - luma(shown, v ^ 4)) < 48;
    if (faint * 10 > kPixels)
      warn(out, name, "on " + std::to_string(faint * 100 / kPixels) +
                          "% of the title, entries i and i XOR 4 look alike, so the text is hard to read there");
  }
}

void check_animation(const std::string& name, std::span<const uint8_t> bytes, Out& out) {
  FliFile fli = read_fli(bytes, false);
  // An animation that ends before its last frame ends the show there;
  // anything else the show plays, as other readers may not.
  Severity s = fli.records.size() < fli.frames ? Severity::error : Severity::warning;
  for (const auto& p : fli.problems) out.push_back({s, name, name + ": " + p.message()});
  // Frames drawn with more screen writes than one retrace allows are seen
  // half drawn at the vintage speed.
  if (std::string tearing = describe_tearing(fli, kVintageAccesses); !tearing.empty()) warn(out, name, tearing);
}

}  // namespace

std::vector<ShowProblem> check_show(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR)
    return {{Severity::error, "", dir + " cannot be read: " + std::strerror(errno)}};
  if (!fs::is_directory(dir, ec)) return {{Severity::error, "", dir + " is not a directory"}};
  // A directory that may not be searched hides whatever it holds.
  if (access(dir.c_str(), X_OK) != 0)
    return {{Severity::error, "", dir + " cannot be read: " + std::strerror(errno)}};
  if (!platform::holds_show_data(dir))
    return {{Severity::error, "", dir + " holds none of the show's data files (vemodata.000 and the rest)"}};
  Out out = platform::quick_check_show(dir);
  auto passed = [&](const std::string& name) {
    for (const auto& p : out)
      if (p.file == name) return false;
    return true;
  };
  Out deep;
  auto path_of = [&](const std::string& name) { return (fs::path(dir) / name).string(); };
  auto bytes_of = [&](const std::string& name) { return read_bytes(path_of(name)); };
  auto regular = [&](const std::string& name) { return fs::is_regular_file(fs::path(dir) / name, ec); };
  for (const std::string& n : platform::show_data_files()) {
    if (!passed(n) || !regular(n)) continue;
    try {
      if (n == "vemodata.666" || n == "vemodata.347") {
        MappedFile file(path_of(n), kMaxFliBytes, kFliLimitWhat);
        check_animation(n, {file.data(), file.size()}, deep);
      } else if (n == "vemodata.004") {
        for (const auto& p : check_block_order(bytes_of(n))) warn(deep, n, p);
      } else if (n == "vemodata.008") {
        // What the show reads, and one byte to tell whether there is more.
        for (const auto& p : check_built_script(read_head(path_of(n), kScriptCapacity + 1)))
          deep.push_back({Severity::warning, n,
                          n + ":" + (p.line > 0 ? std::to_string(p.line) + ": " : std::string(" ")) + p.message()});
      } else if (n != "vemodata.007" && n != "vemodata.69" && n != "vemodata.911") {
        // Mapped as the animations are: the show reads a picture's pixels
        // from its start and the palette from its end, whatever stands
        // between.
        MappedFile file(path_of(n), kMaxFliBytes, "the most the kit reads of a picture");
        check_picture(n, {file.data(), file.size()}, deep);
      }
    } catch (const Error& e) {
      // Said of the file by its name, as every other line is.
      std::string what = e.what();
      if (what.rfind(path_of(n), 0) == 0) what = n + what.substr(path_of(n).size());
      deep.push_back({Severity::error, n, what});
    }
  }
  out.insert(out.end(), deep.begin(), deep.end());
  return out;
}

}  // namespace vemo::kit
