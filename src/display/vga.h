// The VGA mode 13h layer: the only door from the show to the display.
//
// Screen is the 64 KB window of display memory, addressed by a 16-bit
// offset: bytes 0-63999 are the visible 320x200 picture, one palette index a
// pixel, row-major; bytes 64000-65535 exist but are never shown. Because the
// index type is uint16_t, every offset the show computes wraps inside the
// window by itself.
//
// Every read and every write of a Screen byte goes through this layer, so
// that the platform can charge the time it took on a PC's slow video bus.
// What it needs of the platform is the small door of platform/display_port.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "platform/display_port.h"

constexpr uint8_t kMode13h = 0x13;
constexpr uint8_t kModeText = 0x03;
constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 200;
using vemo::platform::kVisibleBytes;

// One byte of Screen. Reading it costs one access, writing it one, a
// read-modify-write (^=, +=) two, the read first.
class ScreenByte {
 public:
  explicit ScreenByte(uint16_t offset) : offset_(offset) {}
  operator uint8_t() const {
    vemo::platform::DisplayState* d = vemo::platform::display();
    uint8_t v = d->screen[offset_];
    vemo::platform::charge_access(d);
    return v;
  }
  ScreenByte& operator=(uint8_t v) {
    vemo::platform::DisplayState* d = vemo::platform::display();
    d->screen[offset_] = v;
    d->frame_dirty = 1;
    vemo::platform::charge_access(d);
    return *this;
  }
  ScreenByte& operator=(const ScreenByte& other) { return *this = static_cast<uint8_t>(other); }
  ScreenByte& operator^=(uint8_t v) { return *this = static_cast<uint8_t>(static_cast<uint8_t>(*this) ^ v); }
  ScreenByte& operator+=(uint8_t v) { return *this = static_cast<uint8_t>(static_cast<uint8_t>(*this) + v); }

 private:
  uint16_t offset_;
};

struct ScreenWindow {
  ScreenByte operator[](uint16_t offset) const { return ScreenByte(offset); }
};

// The display memory of mode 13h.
extern const ScreenWindow Screen;

// Block operations on Screen. Each costs its byte count and runs in the same
// byte order as the byte-by-byte form, split where a retrace passes.
// Offsets wrap inside the window.
void screen_fill(uint16_t offset, uint32_t count, uint8_t value);
void screen_write_block(uint16_t offset, const uint8_t* src, uint32_t count);
void screen_read_block(uint16_t offset, uint8_t* dst, uint32_t count);
// Adds value to every byte of the width x height rectangle whose top left
// byte is at offset (rows 320 bytes apart), row by row, left to right, each
// byte read then written: two accesses a byte, as Screen[o] += value.
void screen_add_rect(uint16_t offset, int width, int height, uint8_t value);
// Plain writes into Screen memory, charged afterwards in one step, for
// decoders that write many short runs: while fewer bytes have been written
// than screen_room() says, no retrace can be due, so the caller writes at
// screen_memory() + offset and then charges what it wrote with
// screen_charge_writes. A run that would reach the retrace goes through
// screen_write_block or screen_fill instead (after the charge), which pass
// the retrace exactly where its byte falls. No write may cross the end of
// the window.
inline uint8_t* screen_memory() { return vemo::platform::display()->screen; }
// The writes that can be made before the one that makes a retrace pass (a
// very large number at native speed).
inline int64_t screen_room() { return vemo::platform::accesses_until_retrace(vemo::platform::display()); }
// Charges n plain writes (at most what screen_room() said; a retrace passes
// when they use the budget up, as after their last byte) and marks the
// frame as changed if there were any.
inline void screen_charge_writes(int64_t n) {
  if (n <= 0) return;
  vemo::platform::DisplayState* d = vemo::platform::display();
  d->frame_dirty = 1;
  vemo::platform::charge_accesses(d, n);
}

// One block read from a stream straight into Screen, as fread into video
// memory does. Returns the number of bytes that arrived; the bytes after
// them are left as they were.
uint32_t screen_fread(uint16_t offset, uint32_t count, std::FILE* stream);

// Mode sets: BIOS services, they cost nothing.
void enter_graphics_mode();  // mode 13h, Screen all 0, default palette, BIOS byte 13h
void enter_text_mode();      // mode 03h, empty text screen, BIOS byte 3
void set_video_mode(uint16_t mode);  // the low byte chooses 13h or 03h
void mark_bios_text_mode();  // the BIOS video-mode byte becomes 3, nothing else

// Blocks until the next vertical retrace begins; a retrace that fell before
// the call does not count.
void wait_retrace();

// (y * 320 + x) mod 65536, no clipping.
void put_pixel(int16_t x, int16_t y, uint8_t colour);
uint8_t get_pixel(int16_t x, int16_t y);

// Screen bytes 0-63999 := 0; the palette is unchanged.
void clear_screen();

// The DAC: a write index and a component position (red, green, blue).
void dac_write_index(uint8_t index);
void dac_write_data(uint8_t value);  // stores value & 3Fh, then moves on
// dac_write_data for each of count values in turn, each shifted right by
// `shift` first (2 for the 8-bit components of a picture file).
void dac_write_block(const uint8_t* values, uint32_t count, int shift = 0);

// The state of the display model, for tests and the platform.
uint8_t display_mode();
uint8_t bios_video_mode();
const uint8_t* palette_entry(uint8_t index);  // red, green, blue (6-bit)
uint64_t retrace_count();

// The VGA BIOS's default palette of mode 13h: 256 entries of 6-bit red,
// green, blue.
extern const std::array<uint8_t, 768> kDefaultPalette;
