// Page previews. The layout is the pager's: a page of n lines starts at
// y = 100 - 12n, a line of L glyphs at x = 160 - 12L, 24 pixels a glyph,
// and glyphs are laid into the 64 KB screen window without clipping.
#include "preview.h"

#include <algorithm>

#include "font.h"
#include "script.h"

namespace vemo::kit {

namespace {
const std::string kPageBreak = "****";
const std::string kEndMarker = "\xAB\xAB\xAB\xAB";

const char* action_name(const std::string& s) {
  if (s == "1111") return "dot field";
  if (s == "2222") return "blob trails";
  if (s == "3333") return "tile scatter";
  if (s == "4444") return "replay";
  return nullptr;
}

void draw_glyph(std::vector<uint8_t>& screen, const std::vector<uint8_t>& font, int16_t x, int16_t y, uint8_t code) {
  for_each_ink(font, x, y, code, [&](uint16_t at) { screen[at] ^= 4; });
}
}  // namespace

std::vector<PageLayout> lay_out_pages(const std::vector<uint8_t>& script) {
  size_t size = std::min(script.size(), kScriptCapacity);
  // The script's lines, up to the end marker.
  struct Line {
    int number;
    std::string bytes;
  };
  std::vector<Line> lines;
  for (size_t p = 0; p < size;) {
    size_t cr = p;
    while (cr < size && script[cr] != '\r') ++cr;
    lines.push_back({static_cast<int>(lines.size()) + 1, std::string(script.begin() + p, script.begin() + cr)});
    if (lines.back().bytes == kEndMarker) break;
    p = cr + 2;
  }
  std::vector<PageLayout> pages;
  PageLayout page;
  auto close = [&]() {
    int16_t y = static_cast<int16_t>(100 - 12 * static_cast<int>(page.lines.size()));
    for (PageLine& l : page.lines) {
      l.bytes.resize(std::min(l.bytes.size(), static_cast<size_t>(kLineCapacity)));  // what the page store holds
      l.x = static_cast<int16_t>(160 - 12 * static_cast<int>(l.bytes.size()));
      l.y = y;
      y = static_cast<int16_t>(y + 24);
    }
    pages.push_back(std::move(page));
    page = {};
  };
  for (const Line& l : lines) {
    if (l.bytes == kEndMarker) break;  // the page it cuts short is never shown
    if (l.bytes == kPageBreak) {
      if (!page.lines.empty()) close();
      continue;
    }
    if (page.lines.empty()) {
      if (const char* a = action_name(l.bytes)) {
        page.actions.push_back(a);
        continue;
      }
    }
    page.lines.push_back({l.number, l.bytes});
    if (page.lines.size() == static_cast<size_t>(kPageLines)) close();
  }
  return pages;
}

std::vector<PagePreview> preview_pages(const std::vector<uint8_t>& script, const std::vector<uint8_t>& font,
                                       const IndexedImage& title) {
  if (font.size() < kFontSize) throw Error("the font is " + std::to_string(font.size()) + " bytes, not 129472");
  if (title.pixels.size() != static_cast<size_t>(kPixels)) throw Error("the title must be 320x200");
  std::vector<PagePreview> pages;
  for (const PageLayout& layout : lay_out_pages(script)) {
    PagePreview pv;
    pv.actions = layout.actions;
    pv.first_line = layout.lines.front().number;
    pv.first_text = layout.lines.front().bytes;
    std::vector<uint8_t> screen(65536, 0);
    std::copy(title.pixels.begin(), title.pixels.end(), screen.begin());
    for (const PageLine& l : layout.lines)
      for (size_t c = 0; c < l.bytes.size(); ++c)
        draw_glyph(screen, font, static_cast<int16_t>(l.x + 24 * c), l.y, static_cast<uint8_t>(l.bytes[c]));
    pv.screen = title;
    std::copy(screen.begin(), screen.begin() + kPixels, pv.screen.pixels.begin());
    pages.push_back(std::move(pv));
  }
  return pages;
}

}  // namespace vemo::kit
