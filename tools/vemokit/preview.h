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

// Walks a built script as the show's pager does and draws every page with
// the font over the title, flipping bit 2 of each inked pixel.
std::vector<PagePreview> preview_pages(const std::vector<uint8_t>& script, const std::vector<uint8_t>& font,
                                       const IndexedImage& title);

}  // namespace vemo::kit
