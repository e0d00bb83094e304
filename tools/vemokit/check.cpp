// The show reads seven pictures, two animations, a font, a block order and
// a script, and names a music player and its music: each is checked here
// for what the show and its readers need of it.
#include "check.h"

#include <bitset>
#include <filesystem>

#include "animation.h"
#include "blockorder.h"
#include "font.h"
#include "picture.h"
#include "quantise.h"
#include "script.h"

namespace vemo::kit {

namespace {


void check_picture(const std::string& name, const std::vector<uint8_t>& bytes, std::vector<std::string>& out) {
  DecodedPcx d = decode_pcx(bytes);
  for (const auto& p : d.problems) out.push_back(name + ": " + p);
  if (d.picture.pixels.empty() || !d.has_palette) return;
  const auto& px = d.picture.pixels;
  Palette p6 = narrow(d.picture.palette);
  Palette shown = widen(p6);
  if (name == "vemodata.005") {
    // The dot field draws only on index 0 and replaces entries 64-127.
    long zero = 0, ramp = 0;
    for (uint8_t v : px) zero += v == 0, ramp += v >= 64 && v <= 127;
    if (zero == 0) out.push_back(name + ": no pixel has index 0, so the dot field's dots show nowhere");
    if (ramp > 0)
      out.push_back(name + ": " + std::to_string(ramp) +
                    " pixels use entries 64-127, whose colours the dot field replaces");
  }
  if (name == "vemodata.112") {
    // Text is drawn by flipping bit 2 of each index: where entry i and
    // entry i XOR 4 look alike, the text cannot be read.
    long faint = 0;
    for (uint8_t v : px) faint += std::abs(luma(shown, v) - luma(shown, v ^ 4)) < 48;
    if (faint * 10 > kPixels)
      out.push_back(name + ": on " + std::to_string(faint * 100 / kPixels) +
                    "% of the title, entries i and i XOR 4 look alike, so the text is hard to read there");
  }
}

}  // namespace

std::vector<std::string> check_show(const std::string& dir, std::vector<std::string>* warnings) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (!fs::is_directory(dir)) return {dir + ": not a directory"};
  auto load = [&](const std::string& name, std::vector<uint8_t>& bytes) {
    fs::path p = fs::path(dir) / name;
    if (!fs::exists(p)) {
      out.push_back(name + ": missing");
      return false;
    }
    bytes = read_bytes(p.string());
    return true;
  };
  std::vector<uint8_t> b;
  for (const char* n : {"vemodata.000", "vemodata.001", "vemodata.002", "vemodata.003", "vemodata.005",
                        "vemodata.006", "vemodata.112"})
    if (load(n, b)) check_picture(n, b, out);
  for (const char* n : {"vemodata.666", "vemodata.347"})
    if (load(n, b)) {
      FliFile fli = read_fli(b, false);
      for (const auto& p : fli.problems) out.push_back(std::string(n) + ": " + p);
      if (fli.problems.empty() && fli.frames == 0) out.push_back(std::string(n) + ": has no frames");
      if (std::string tearing = describe_tearing(fli, kVintageAccesses); !tearing.empty() && warnings)
        warnings->push_back(std::string(n) + ": " + tearing);
    }
  if (load("vemodata.007", b) && b.size() != kFontSize)
    out.push_back("vemodata.007: is " + std::to_string(b.size()) + " bytes, not " + std::to_string(kFontSize) +
                  " (two halves of 112 glyphs of 578 bytes)");
  if (load("vemodata.004", b))
    for (const auto& p : check_block_order(b)) out.push_back("vemodata.004: " + p);
  if (load("vemodata.008", b))
    for (const auto& p : check_built_script(b))
      out.push_back("vemodata.008:" + (p.line > 0 ? std::to_string(p.line) + ": " : std::string(" ")) + p.message);
  for (const char* n : {"vemodata.69", "vemodata.911"})
    if (load(n, b) && b.empty()) out.push_back(std::string(n) + ": empty");
  return out;
}

}  // namespace vemo::kit
