// The show reads seven pictures, two animations, a font, a block order and
// a script, and names a music player and its music: each is checked here
// for what the show and its readers need of it.
#include "check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>

#include "animation.h"
#include "blockorder.h"
#include "font.h"
#include "picture.h"
#include "platform/file.h"
#include "preview.h"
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

// Whether each glyph of the pages can be read where it lies on the title.
// Under a glyph's cell, the inked pixels show entry v XOR 4 over the
// picture's entry v and the others show v: the glyph reads when its ink
// stands apart from the pixels between its strokes. It does not where the
// two are alike pixel by pixel (a part of the picture too bright, or too
// dark, for its flipped entries to differ), nor where the picture changes
// so much under the cell that ink and gaps are alike on the whole (a part
// too busy: light ink over dark, dark ink over light, side by side).
constexpr int kLegibleContrast = 48;  // of 255, in luma, as the title's own check

enum class Unreadable { no, faint, busy };

Unreadable judge_cell(const std::vector<uint8_t>& font, const std::vector<uint8_t>& title, const Palette& shown,
                      int16_t x, int16_t y, uint8_t code) {
  std::array<bool, kGlyph * kGlyph> ink{};
  long inked = 0, contrast = 0;
  double ink_sum = 0, ink_sq = 0;
  const uint16_t base = static_cast<uint16_t>(y * 320 + x);
  for_each_ink(font, x, y, code, [&](uint16_t at) {
    const int k = static_cast<uint16_t>(at - base);
    ink[(k / 320) * kGlyph + k % 320] = true;
    if (at >= kPixels) return;
    const int v = title[at], l = luma(shown, v ^ 4);
    ++inked;
    contrast += std::abs(l - luma(shown, v));
    ink_sum += l;
    ink_sq += double(l) * l;
  });
  if (inked < 8) return Unreadable::no;  // a space, a dot or a glyph off the screen
  long gaps = 0;
  double gap_sum = 0, gap_sq = 0;
  for (int r = 0; r < kGlyph; ++r)
    for (int c = 0; c < kGlyph; ++c) {
      const uint16_t at = static_cast<uint16_t>(base + 320 * r + c);
      if (ink[r * kGlyph + c] || at >= kPixels) continue;
      const int l = luma(shown, title[at]);
      ++gaps;
      gap_sum += l;
      gap_sq += double(l) * l;
    }
  if (contrast < kLegibleContrast * inked) return Unreadable::faint;
  if (gaps < 8) return Unreadable::no;
  const double ink_mean = ink_sum / inked, gap_mean = gap_sum / gaps;
  const double spread = std::sqrt(std::max(0.0, (ink_sq / inked - ink_mean * ink_mean + gap_sq / gaps - gap_mean * gap_mean) / 2));
  const double apart = std::abs(ink_mean - gap_mean);
  return apart < kLegibleContrast || apart < 1.5 * spread ? Unreadable::busy : Unreadable::no;
}

void check_text_contrast(const std::vector<uint8_t>& script, const std::vector<uint8_t>& font,
                         const IndexedImage& title, Out& out) {
  const Palette shown = widen(narrow(title.palette));  // as the DAC shows it
  constexpr int kLinesTold = 8;
  int told = 0, more = 0;
  const auto pages = lay_out_pages(script);
  for (size_t p = 0; p < pages.size(); ++p)
    for (const PageLine& l : pages[p].lines) {
      int faint = 0, busy = 0, glyphs = 0, from = -1, to = -1;
      for (size_t c = 0; c < l.bytes.size(); ++c) {
        const uint8_t code = static_cast<uint8_t>(l.bytes[c]);
        if (code <= 32) continue;
        ++glyphs;
        const Unreadable u = judge_cell(font, title.pixels, shown, static_cast<int16_t>(l.x + 24 * c), l.y, code);
        if (u == Unreadable::no) continue;
        (u == Unreadable::faint ? faint : busy)++;
        if (from < 0) from = static_cast<int>(c);
        to = static_cast<int>(c);
      }
      if (faint + busy == 0) continue;
      if (told == kLinesTold) {
        ++more;
        continue;
      }
      ++told;
      const int x0 = l.x + 24 * from, x1 = l.x + 24 * to + 23;
      warn(out, "vemodata.112",
           "page " + std::to_string(p + 1) + ", line " + std::to_string(l.number) + " of vemodata.008: " +
               std::to_string(faint + busy) + " of " + std::to_string(glyphs) + " glyphs lie over a part of the title " +
               (faint >= busy ? "too bright (or too dark) for the text to stand out" : "too busy to read them on") +
               " (x " + std::to_string(x0) + "-" + std::to_string(x1) + ", y " + std::to_string(l.y) + "-" +
               std::to_string(l.y + 23) + "); vemokit picture --text, or a calmer part of the picture");
    }
  if (more > 0)
    warn(out, "vemodata.112", "and " + std::to_string(more) + " more lines of text are hard to read over the title");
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
  // The file of each name as the show finds it, in any case.
  auto path_of = [&](const std::string& name) { return platform::find_dos_name((fs::path(dir) / name).string()).path; };
  auto bytes_of = [&](const std::string& name) { return read_bytes(path_of(name)); };
  auto regular = [&](const std::string& name) { return fs::is_regular_file(path_of(name), ec); };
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
  // The pages over the title, where the script, the font and the title
  // are all good.
  if (passed("vemodata.008") && passed("vemodata.007") && passed("vemodata.112") && regular("vemodata.008") &&
      regular("vemodata.007") && regular("vemodata.112")) {
    try {
      // Of each, what the show reads; a file that cannot be read is told above.
      MappedFile title_file(path_of("vemodata.112"), kMaxFliBytes, "the most the kit reads of a picture");
      DecodedPcx title = decode_pcx({title_file.data(), title_file.size()});
      std::vector<uint8_t> font = read_head(path_of("vemodata.007"), kFontSize);
      if (!title.picture.pixels.empty() && title.has_palette && font.size() >= kFontSize)
        check_text_contrast(read_head(path_of("vemodata.008"), kScriptCapacity), font, title.picture, deep);
    } catch (const Error&) {
    }
  }
  out.insert(out.end(), deep.begin(), deep.end());
  return out;
}

}  // namespace vemo::kit
