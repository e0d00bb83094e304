// Page previews. The layout is the pager's: a page of n lines starts at
// y = 100 - 12n, a line of L glyphs at x = 160 - 12L, 24 pixels a glyph,
// and glyphs are laid into the 64 KB screen window without clipping.
#include "preview.h"

#include <time.h>

#include <algorithm>

#include "font.h"
#include "platform/device.h"
#include "platform/retrace.h"
#include "platform/window_module.h"
#include "script.h"

namespace vemo::kit {

namespace {
// Both markers count only as a whole line; a line that merely contains them is text.
const std::string kPageBreak = "****";
const std::string kEndMarker = "\xAB\xAB\xAB\xAB";

// Returns null for a line that is no action, and the caller then keeps that line as text.
const char* action_name(const std::string& s) {
  if (s == "1111") return "dot field";
  if (s == "2222") return "blob trails";
  if (s == "3333") return "tile scatter";
  if (s == "4444") return "replay";
  return nullptr;
}

// Flipping a bit makes drawing its own inverse: index 3 becomes 7, and a second draw at the same
// place gives 3 again. The screen must hold 65536 bytes, because the 16-bit offset can take any
// value in that range.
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
    // The number is taken before the line is added, so the first line is 1.
    lines.push_back({static_cast<int>(lines.size()) + 1, std::string(script.begin() + p, script.begin() + cr)});
    if (lines.back().bytes == kEndMarker) break;
    // Steps over the carriage return and the byte after it. For a last line without a carriage
    // return this lands beyond size and ends the loop.
    p = cr + 2;
  }
  std::vector<PageLayout> pages;
  PageLayout page;
  auto close = [&]() {
    // Eight lines start at 100 - 96 = 4 and end at 4 + 8 x 24 = 196, inside the 200 rows.
    int16_t y = static_cast<int16_t>(100 - 12 * static_cast<int>(page.lines.size()));
    for (PageLine& l : page.lines) {
      // Cutting comes before centring, so x follows from the glyphs that are kept. Fourteen glyphs
      // give 160 - 168 = -8, which is allowed and wraps round the screen edge.
      l.bytes.resize(std::min(l.bytes.size(), static_cast<size_t>(kLineCapacity)));  // what the page store holds
      l.x = static_cast<int16_t>(160 - 12 * static_cast<int>(l.bytes.size()));
      l.y = y;
      y = static_cast<int16_t>(y + 24);
    }
    pages.push_back(std::move(page));
    // Clears the lines and the actions, which would otherwise be in an unspecified state after the
    // move.
    page = {};
  };
  for (const Line& l : lines) {
    if (l.bytes == kEndMarker) break;  // the page it cuts short is never shown
    if (l.bytes == kPageBreak) {
      // A break with no lines before it, as after a full page or another break, adds no empty
      // page. Actions already collected stay and go to the next page that has text.
      if (!page.lines.empty()) close();
      continue;
    }
    // Action markers count only ahead of a page's first text line; further down, 1111 is typed as
    // text.
    if (page.lines.empty()) {
      if (const char* a = action_name(l.bytes)) {
        page.actions.push_back(a);
        continue;
      }
    }
    page.lines.push_back({l.number, l.bytes});
    if (page.lines.size() == static_cast<size_t>(kPageLines)) close();
  }
  // Pages are added only through close, at a break or when full, so each has at least one line.
  // preview_pages relies on this when it calls front().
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
    // Each page gets a fresh copy of the title, so nothing has to be erased between pages.
    std::vector<uint8_t> screen(65536, 0);
    std::copy(title.pixels.begin(), title.pixels.end(), screen.begin());
    for (const PageLine& l : layout.lines)
      for (size_t c = 0; c < l.bytes.size(); ++c)
        draw_glyph(screen, font, static_cast<int16_t>(l.x + 24 * c), l.y, static_cast<uint8_t>(l.bytes[c]));
    pv.screen = title;
    // Only the first 64000 bytes are visible; ink that fell in the rest of the 64 KB window is
    // dropped here.
    std::copy(screen.begin(), screen.begin() + kPixels, pv.screen.pixels.begin());
    pages.push_back(std::move(pv));
  }
  return pages;
}

// ----------------------------------------------------------------- window

PreviewWindow::PreviewWindow(const std::vector<std::string>& module_dirs) : frame_(new platform::Frame()) {
  if (std::string none = platform::no_display_named(); !none.empty()) throw Error("cannot open a window: " + none);
  std::string error;
  const platform::WindowModule* module = platform::load_window_module(module_dirs, &error);
  if (!module) throw Error("cannot open a window: " + error);
  if (std::string reason = module->no_display_reason(); !reason.empty())
    throw Error("cannot open a window: " + reason);
  sink_ = module->open_window_sink(platform::WindowOptions{}, &error);
  if (!sink_) throw Error("cannot open a window: " + error);
}

// Defined here, not in the header, because the header only declares FrameSink and Frame, and
// unique_ptr needs the full types to delete them.
PreviewWindow::~PreviewWindow() {
  if (sink_) sink_->finish();
}

// Waits for the time given on the monotonic clock, handling the window's
// events meanwhile; false when the user asked to end.
bool PreviewWindow::wait_until(int64_t ns) {
  constexpr int64_t kEvents = 4000000;  // the window's events are handled every 4 ms
  for (;;) {
    if (!sink_->idle()) return false;
    const int64_t now = platform::monotonic_ns();
    if (now >= ns) return true;
    // Sleeps in short steps so that closing the window is noticed soon: a wait of 10 ms becomes 4,
    // 4 and 2 ms.
    const int64_t until = std::min(ns, now + kEvents);
    timespec t{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
    // The wake-up time is absolute, so a sleep broken by a signal can be started again without
    // growing longer.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
  }
}

bool PreviewWindow::show(const uint8_t* pixels, const Palette& palette6, unsigned retraces) {
  const int64_t now = platform::monotonic_ns();
  // Deadlines normally build on the previous one, so drawing time does not add up. More than 100
  // ms behind, the count restarts from now.
  if (next_ns_ == 0 || next_ns_ < now - 100000000) next_ns_ = now;  // a late start does not hurry what follows
  frame_->tick += 1;
  frame_->mode = 0x13;
  frame_->repeat = 0;
  std::copy(palette6.begin(), palette6.end(), frame_->palette);
  std::copy(pixels, pixels + kPixels, frame_->pixels);
  if (!sink_->frame(*frame_)) return false;
  next_ns_ += static_cast<int64_t>(retraces * 1e9 / platform::kRetraceHz);
  return wait_until(next_ns_);
}

void PreviewWindow::stand() {
  // Each round sets a new deadline one second ahead, so only the user's wish to end stops the
  // loop.
  while (wait_until(platform::monotonic_ns() + 1000000000)) {
  }
}

void play_pages(PreviewWindow& window, const std::vector<PageLayout>& pages, const std::vector<uint8_t>& font,
                const IndexedImage& title, bool hold_last) {
  if (font.size() < kFontSize) throw Error("the font is " + std::to_string(font.size()) + " bytes, not 129472");
  if (title.pixels.size() != static_cast<size_t>(kPixels)) throw Error("the title must be 320x200");
  const Palette palette6 = narrow(title.palette);
  // One screen serves all pages: the second pass flips each page's pixels back, which leaves the
  // bare title for the next page.
  std::vector<uint8_t> screen(65536, 0);
  std::copy(title.pixels.begin(), title.pixels.end(), screen.begin());
  if (!window.show(screen.data(), palette6, 1)) return;
  for (size_t p = 0; p < pages.size(); ++p)
    for (unsigned pass = 0; pass < 2; ++pass) {  // typed, then typed away
      for (const PageLine& l : pages[p].lines)
        for (size_t c = 0; c < l.bytes.size(); ++c) {
          draw_glyph(screen, font, static_cast<int16_t>(l.x + 24 * c), l.y, static_cast<uint8_t>(l.bytes[c]));
          // Each byte takes three retraces, even a space or a control byte that inks nothing.
          if (!window.show(screen.data(), palette6, 3)) return;
        }
      if (pass == 0 && hold_last && p + 1 == pages.size()) {
        window.stand();
        return;
      }
      if (pass == 0 && !window.show(screen.data(), palette6, 50)) return;
    }
}

void play_frames(PreviewWindow& window, std::span<const uint8_t> fli) {
  // The count is a low-byte-first word at offset 6; a file too short to hold it counts 0 frames
  // and ends in the Error below.
  const size_t counted = fli.size() >= 8 ? static_cast<size_t>(fli[6] | fli[7] << 8) : 0;
  // The show waits the file's retraces after each frame; at 0 it goes on
  // at once, which a window shows as one retrace a frame.
  const unsigned retraces = fli.size() >= 18 ? std::max<unsigned>(fli[16] | fli[17] << 8, 1) : 1;
  // The callback returns nothing, so throwing this is how it gets out of scan_fli and the endless
  // loop once the window is closed.
  struct Closed {};
  size_t k = 0;
  const FliPictures show = [&](const uint8_t* pixels, const Palette& palette6) {
    if (k >= counted) return;  // the ring frame shows the first again
    ++k;
    if (!window.show(pixels, palette6, retraces)) throw Closed{};
  };
  try {
    for (;;) {
      k = 0;
      const FliFile read = scan_fli(fli, &show);
      // Without this check a file that shows no frame would loop for ever, as only a shown frame
      // can notice the closed window. The Error is not caught below and reaches the caller.
      if (k == 0) throw Error(read.problems.empty() ? "the animation has no frame to show" : read.problems[0].message());
    }
  } catch (const Closed&) {
  }
}

}  // namespace vemo::kit
