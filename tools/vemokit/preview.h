// A preview of the pages of a show: each page as it stands on the screen,
// typed over the title picture, before it is typed away again.
#pragma once

#include <string>
#include <vector>

#include "image.h"

namespace vemo::kit {

struct PagePreview {
  IndexedImage screen;       // the title with the page drawn over it
  std::vector<std::string> actions;  // markers run before the page ("dot field", ...)
  int first_line = 0;        // line of the script the page starts on
  std::string first_text;    // that line, in code page 437 as the script holds it
};

// A line of a page as the pager lays it out: its bytes (at most the 24 the
// page store holds) and where its first glyph's top-left pixel goes; the
// glyph of byte c is 24 c pixels right of it.
struct PageLine {
  int number = 0;     // line of the script
  std::string bytes;  // code page 437
  int16_t x = 0, y = 0;
};

struct PageLayout {
  std::vector<std::string> actions;  // markers run before the page
  std::vector<PageLine> lines;
};

// Walks a built script as the show's pager does (the first 20480 bytes, up
// to the end marker) and lays out every page that is shown.
std::vector<PageLayout> lay_out_pages(const std::vector<uint8_t>& script);

// Every screen offset (modulo the 64 KB window) that the glyph of `code`
// drawn at x, y inks, visible or not. Control bytes ink nothing.
template <typename F>
void for_each_ink(const std::vector<uint8_t>& font, int16_t x, int16_t y, uint8_t code, F&& f);

// Walks a built script as the show's pager does and draws every page with
// the font over the title, flipping bit 2 of each inked pixel.
std::vector<PagePreview> preview_pages(const std::vector<uint8_t>& script, const std::vector<uint8_t>& font,
                                       const IndexedImage& title);

}  // namespace vemo::kit

#include "font.h"

template <typename F>
void vemo::kit::for_each_ink(const std::vector<uint8_t>& font, int16_t x, int16_t y, uint8_t code, F&& f) {
  if (code < 32) return;  // control bytes have no glyph
  const uint8_t* g = glyph_bitmap(font, code);
  const uint16_t base = static_cast<uint16_t>(y * 320 + x);
  for (int r = 0; r < kGlyph; ++r)
    for (int c = 0; c < kGlyph; ++c)
      if (g[r * kGlyph + c]) f(static_cast<uint16_t>(base + 320 * r + c));
}
