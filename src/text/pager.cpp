// The page script, the pager and the page loop.
//
// The script is a list of lines ended by CR LF. A page is up to eight lines,
// typed glyph by glyph over the title picture, centred on the screen. The
// page loop types each page, lets it stand, then types it once more from the
// same place: the glyphs are drawn by exclusive-or, so the second pass wipes
// the page off glyph by glyph, in the order it came, and leaves the title
// picture clean. Marker lines at the head of a page run an effect first (only
// in the first pass); the end marker ends the show's pages.
#include "text/pager.h"

#include <algorithm>
#include <cstring>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "formats/fli.h"
#include "text/glyph.h"

uint8_t* ScriptText = nullptr;
uint32_t script_length = 0;
uint16_t script_position = 0;
int effects_enabled = 1;

void (*marker_actions[4])() = {run_dot_field, run_blob_trails, run_tile_scatter, run_replay};

namespace {

constexpr int kPageLines = 8;
constexpr int kPageSlots = 16;  // the store has room for more lines than a page takes
constexpr int kLineBytes = 24;  // the most glyphs a line keeps
constexpr uint8_t kCR = 0x0d;
constexpr int16_t kGlyphPitch = 24;
constexpr int16_t kCentreX = 160;
constexpr int16_t kCentreY = 100;
constexpr int kRetracesPerGlyph = 3;
constexpr int kHoldRetraces = 50;

constexpr uint8_t kPageBreak[] = {'*', '*', '*', '*'};
constexpr uint8_t kEndMarker[] = {0xab, 0xab, 0xab, 0xab};  // "½½½½" in code page 437
constexpr uint8_t kActionMarkers[4][4] = {
    {'1', '1', '1', '1'}, {'2', '2', '2', '2'}, {'3', '3', '3', '3'}, {'4', '4', '4', '4'}};

// One line slot of the page store: the line's bytes, zero-terminated, its
// length and the x of its first glyph.
struct LineSlot {
  uint8_t bytes[kLineBytes + 1];
  int16_t length;
  int16_t x;
};

bool line_equals(const LineSlot& line, const uint8_t (&text)[4]) {
  return line.length == 4 && std::memcmp(line.bytes, text, 4) == 0;
}

int action_marker(const LineSlot& line) {
  for (int k = 0; k < 4; ++k) {
    if (line_equals(line, kActionMarkers[k])) return k;
  }
  return -1;
}

// Reads the line at p into the slot and moves p past its CR and the byte
// after it. A line longer than the slot keeps its first 24 bytes; the rest is
// stepped over up to the CR, the same way in every pass. Returns false when
// the data read from the script file ends before the line's CR: the script is
// over there, as if the end marker stood in its place.
bool read_line(uint16_t& p, LineSlot& line) {
  const uint32_t end = std::min<uint32_t>(script_length, kScriptBytes);
  if (ScriptText == nullptr) return false;
  int16_t length = 0;
  while (p < end && ScriptText[p] != kCR) {
    if (length < kLineBytes) line.bytes[length++] = ScriptText[p];
    ++p;
  }
  line.bytes[length] = 0;
  line.length = length;
  line.x = static_cast<int16_t>(kCentreX - 12 * length);
  if (p >= end) return false;
  p = static_cast<uint16_t>(p + 2);
  return true;
}

}  // namespace

int16_t show_page() {
  LineSlot page[kPageSlots];
  // Each turn of this loop starts a fresh page at script_position: after a
  // page break that opened a page, and after an action marker.
  for (;;) {
    int16_t n = 0;
    uint16_t p = script_position;
    bool next_page = false;
    while (n < kPageLines) {
      LineSlot& line = page[n];
      const bool complete = read_line(p, line);
      ++n;
      if (complete && line_equals(line, kPageBreak)) {
        --n;
        script_position = p;
        next_page = n == 0;
        break;
      }
      if (complete && n == 1) {
        const int k = action_marker(line);
        if (k >= 0) {
          // Stored before the action runs; the erase pass steps over it.
          script_position = p;
          if (effects_enabled != 0) marker_actions[k]();
          next_page = true;
          break;
        }
      }
      if (!complete || line_equals(line, kEndMarker)) {
        // Nothing of this page is drawn, not even the lines before the end.
        script_position = 0;
        return 0;
      }
    }
    if (next_page) continue;

    script_position = p;
    int16_t y = static_cast<int16_t>(kCentreY - 12 * n);
    for (int16_t i = 0; i < n; ++i) {
      const LineSlot& line = page[i];
      for (int16_t c = 0; c < line.length; ++c) {
        draw_glyph(static_cast<int16_t>(line.x + kGlyphPitch * c), y, line.bytes[c]);
        for (int w = 0; w < kRetracesPerGlyph; ++w) wait_retrace();
      }
      y = static_cast<int16_t>(y + kGlyphPitch);
    }
    return 1;
  }
}

void run_page_loop() {
  for (;;) {
    const uint16_t saved = script_position;
    if (show_page() == 0) break;
    const uint16_t after = script_position;
    for (int w = 0; w < kHoldRetraces; ++w) wait_retrace();
    // The erase pass: the same lines from the same start, drawn again over
    // themselves, with the marker actions stepped over.
    script_position = saved;
    effects_enabled = 0;
    show_page();
    effects_enabled = 1;
    script_position = after;
  }
}

void run_replay() {
  play_animation(1, "vemodata.347");
  show_title();
}
