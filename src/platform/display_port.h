// The door between the display model (src/display) and the platform below
// it: the display state that the show reads and writes in place, and the one
// service it calls, a retrace passing.
//
// Every platform layer implements this header, and nothing else of it is
// seen by the show:
//   - it keeps one DisplayState for the process (shared with the other
//     processes of a run, or not) and points `g_display` at it, from the
//     first call of open_display() on and whenever it replaces it;
//   - pass_retrace() makes the next retrace pass: it waits for it in the
//     real clock, adds it to `tick`, publishes the frame when `frame_dirty`
//     says the picture changed (and clears it), and sets `cost_count` to 0.
//
// The cost rule lives here too, inline, so that a Screen access costs no call
// until a retrace passes: every byte of Screen read or written costs one
// access; when the accesses since the last retrace reach `speed`, the access
// that reached it is carried out and then a retrace passes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemo::platform {

constexpr std::size_t kScreenWindowBytes = 65536;
constexpr uint32_t kVisibleBytes = 64000;
constexpr std::size_t kPaletteBytes = 768;

// Accesses to Screen per retrace; 0 charges nothing.
constexpr int64_t kSpeedNative = 0;

// The state of the VGA adapter in mode 13h or text mode, as the display
// model keeps it. Plain bytes and counters, nothing else.
struct DisplayState {
  uint8_t screen[kScreenWindowBytes];  // 0-63999 visible, the rest never shown
  uint8_t palette[kPaletteBytes];      // 6-bit values, entry 0 red/green/blue first
  uint8_t dac_index;
  uint8_t dac_component;  // 0 red, 1 green, 2 blue
  uint8_t mode;           // current display mode
  uint8_t bios_mode;      // the BIOS video-mode byte
  uint8_t frame_dirty;    // Screen, the palette or the mode written since the last published frame
  int64_t speed;          // accesses per retrace, kSpeedNative for none
  int64_t cost_count;     // accesses charged since the last retrace
  uint64_t tick;          // retraces passed since the display was made
};

// This process's display; null until the first open_display().
extern DisplayState* g_display;

// Sets g_display (making the platform's display first when needed) and
// returns it. Never null.
DisplayState* open_display();

// The display, without a call once it is open.
inline DisplayState* display() {
  DisplayState* d = g_display;
  if (d == nullptr) [[unlikely]]
    d = open_display();
  return d;
}

// Makes the next retrace pass. Real clock: sleeps (no busy wait) until the
// first deadline after now, so a retrace that fell before the call does not
// count. Publishes the frame and restarts the cost count at 0.
void pass_retrace();

// Charges one access to Screen, made just before the call.
inline void charge_access(DisplayState* d) {
  if (d->speed != kSpeedNative && ++d->cost_count >= d->speed) pass_retrace();
}

// How many accesses can be made before the one that makes a retrace pass
// (that one included). A block operation is split at this point. A very
// large number at native speed.
inline int64_t accesses_until_retrace(const DisplayState* d) {
  return d->speed == kSpeedNative ? INT64_MAX : d->speed - d->cost_count;
}

// Charges n accesses at once; n must not exceed accesses_until_retrace().
inline void charge_accesses(DisplayState* d, int64_t n) {
  if (d->speed == kSpeedNative || n <= 0) return;
  d->cost_count += n;
  if (d->cost_count >= d->speed) pass_retrace();
}

}  // namespace vemo::platform
