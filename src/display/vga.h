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
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Runs and spans of literal pixels written onto Screen, for a decoder that
// writes many short ones (the FLI player's packets). Each is charged as its
// bytes would be one by one, in the order they are written: while what is
// left of the budget covers a block, it is a plain copy into Screen and its
// accesses add up, to be charged in one step when the writer is done (which
// lets the retrace pass there when they use the budget up, as the last byte
// would); a block that would reach the retrace, or that starts within 128
// bytes of the end of the window, is charged after what came before it and goes through
// screen_fill or screen_write_block, which let the retrace pass where its
// byte falls. A skip is only a move of the caller's offset.
// Its steps are inlined whole, so that the counts stay in registers.
#if defined(__GNUC__) || defined(__clang__)
#define VEMO_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define VEMO_ALWAYS_INLINE inline
#endif
class ScreenWriter {
 public:
  ScreenWriter() { start(); }
  ~ScreenWriter() { charge(); }
  ScreenWriter(const ScreenWriter&) = delete;
  ScreenWriter& operator=(const ScreenWriter&) = delete;

  // count bytes of value from offset on.
  VEMO_ALWAYS_INLINE void run(uint16_t offset, uint32_t count, uint8_t value) {
    if (count >= room_ - written_ || offset > 65536u - 128 || count > 65536u - offset) [[unlikely]] {
      charge();
      screen_fill(offset, count, value);
      return start();
    }
    fill_bytes(screen_ + offset, value, count);
    written_ += count;
  }

  // The count bytes at pixels, from offset on; 16 bytes must be readable at
  // pixels, whatever the count.
  VEMO_ALWAYS_INLINE void literals(uint16_t offset, const uint8_t* pixels, uint32_t count) {
    if (count >= room_ - written_ || offset > 65536u - 128 || count > 65536u - offset) [[unlikely]] {
      charge();
      screen_write_block(offset, pixels, count);
      return start();
    }
    copy_bytes(screen_ + offset, pixels, count);
    written_ += count;
  }

 private:
  VEMO_ALWAYS_INLINE void start() {
    vemo::platform::DisplayState* d = vemo::platform::display();
    screen_ = d->screen;
    room_ = vemo::platform::accesses_until_retrace(d);
  }
  VEMO_ALWAYS_INLINE void charge() {
    if (written_ == 0) return;
    vemo::platform::DisplayState* d = vemo::platform::display();
    d->frame_dirty = 1;
    vemo::platform::charge_accesses(d, written_);
    written_ = 0;
  }
  // Short copies and fills without a call or a branch on the count: most
  // packets are a few bytes. Up to 16 bytes go as one read of 16 bytes of
  // Screen, the new ones put in, and one write back, so the bytes past the
  // count keep what they held; 16 bytes must be readable at `from`.
  static constexpr uint32_t kShort = 16;
  struct ShortMasks {
    uint64_t lanes[kShort + 1][2];
  };
  static constexpr ShortMasks kKeepFirst = [] {
    ShortMasks m{};
    for (uint32_t n = 0; n <= kShort; ++n)
      for (uint32_t i = 0; i < n; ++i) m.lanes[n][i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
    return m;
  }();
  VEMO_ALWAYS_INLINE static void put_short(uint8_t* to, uint64_t new0, uint64_t new1, uint32_t n) {
    uint64_t old[2];
    std::memcpy(old, to, sizeof old);
    const uint64_t* keep = kKeepFirst.lanes[n];
    const uint64_t out[2] = {(new0 & keep[0]) | (old[0] & ~keep[0]), (new1 & keep[1]) | (old[1] & ~keep[1])};
    std::memcpy(to, out, sizeof out);
  }
  VEMO_ALWAYS_INLINE static void copy_bytes(uint8_t* to, const uint8_t* from, uint32_t n) {
    if constexpr (std::endian::native == std::endian::little) {
      if (n <= kShort) {
        uint64_t v[2];
        std::memcpy(v, from, sizeof v);
        return put_short(to, v[0], v[1], n);
      }
    }
    std::memcpy(to, from, n);
  }
  VEMO_ALWAYS_INLINE static void fill_bytes(uint8_t* to, uint8_t value, uint32_t n) {
    if constexpr (std::endian::native == std::endian::little) {
      if (n <= kShort) {
        const uint64_t v = 0x0101010101010101ULL * value;
        return put_short(to, v, v, n);
      }
    }
    std::memset(to, value, n);
  }

  uint8_t* screen_ = nullptr;
  int64_t room_ = 0;     // the writes that could be made plainly at the last charge
  int64_t written_ = 0;  // plain writes since, not yet charged
};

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
