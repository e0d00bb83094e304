// A preview of the pages of a show: each page as it stands on the screen,
// typed over the title picture, before it is typed away again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "animation.h"
#include "image.h"

namespace vemo::platform {
class FrameSink;
struct Frame;
}  // namespace vemo::platform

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

// A window that shows pictures at the pace of the show's retraces, as
// vemo-play's window shows a show: from vemo-window.so, loaded from the
// first of `module_dirs` that has it.
class PreviewWindow {
 public:
  // Opens it, or throws Error with the reason (no display, no module).
  explicit PreviewWindow(const std::vector<std::string>& module_dirs);
  ~PreviewWindow();
  PreviewWindow(const PreviewWindow&) = delete;
  PreviewWindow& operator=(const PreviewWindow&) = delete;
  // Shows 64000 pixels under a 6-bit palette and waits `retraces`
  // retraces; false as soon as the window is closed or Esc pressed.
  bool show(const uint8_t* pixels, const Palette& palette6, unsigned retraces);
  // Waits until the window is closed or Esc pressed.
  void stand();

 private:
  bool wait_until(int64_t ns);
  std::unique_ptr<platform::FrameSink> sink_;
  std::unique_ptr<platform::Frame> frame_;
  int64_t next_ns_ = 0;
};

// Types the pages over the title in the window as the show's page loop
// does: three retraces a glyph, the page standing 50, then typed away again
// glyph by glyph; with `hold_last`, the last page stands until the window
// is closed. Returns when the window is closed or the pages are done.
void play_pages(PreviewWindow& window, const std::vector<PageLayout>& pages, const std::vector<uint8_t>& font,
                const IndexedImage& title, bool hold_last);

// Plays the frames of an FLI file in the window as the show's player does,
// each standing the file's retraces, again and again until the window is
// closed. The frames are decoded as they are shown, never held.
void play_frames(PreviewWindow& window, std::span<const uint8_t> fli);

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
