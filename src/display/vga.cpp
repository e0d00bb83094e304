// The display model of mode 13h over the shared VGA device.
#include "display/vga.h"

#include <algorithm>
#include <array>
#include <cstring>

using vemo::platform::DisplayState;
using vemo::platform::display;

const ScreenWindow Screen{};

namespace {

// The VGA BIOS loads this table for mode 13h: the 16 EGA colours, 16 greys,
// nine circles of 24 hues (three intensities, three saturations each) and
// eight blacks.
constexpr std::array<uint8_t, 768> make_default_palette() {
  std::array<uint8_t, 768> p{};
  constexpr uint8_t ega[16][3] = {
      {0x00, 0x00, 0x00}, {0x00, 0x00, 0x2a}, {0x00, 0x2a, 0x00}, {0x00, 0x2a, 0x2a},
      {0x2a, 0x00, 0x00}, {0x2a, 0x00, 0x2a}, {0x2a, 0x15, 0x00}, {0x2a, 0x2a, 0x2a},
      {0x15, 0x15, 0x15}, {0x15, 0x15, 0x3f}, {0x15, 0x3f, 0x15}, {0x15, 0x3f, 0x3f},
      {0x3f, 0x15, 0x15}, {0x3f, 0x15, 0x3f}, {0x3f, 0x3f, 0x15}, {0x3f, 0x3f, 0x3f}};
  constexpr uint8_t greys[16] = {0x00, 0x05, 0x08, 0x0b, 0x0e, 0x11, 0x14, 0x18,
                                 0x1c, 0x20, 0x24, 0x28, 0x2d, 0x32, 0x38, 0x3f};
  // Each circle runs blue -> magenta -> red -> yellow -> green -> cyan ->
  // blue through five levels of its components.
  constexpr uint8_t levels[9][5] = {
      {0x00, 0x10, 0x1f, 0x2f, 0x3f}, {0x1f, 0x27, 0x2f, 0x37, 0x3f}, {0x2d, 0x31, 0x36, 0x3a, 0x3f},
      {0x00, 0x07, 0x0e, 0x15, 0x1c}, {0x0e, 0x11, 0x15, 0x18, 0x1c}, {0x14, 0x16, 0x18, 0x1a, 0x1c},
      {0x00, 0x04, 0x08, 0x0c, 0x10}, {0x08, 0x0a, 0x0c, 0x0e, 0x10}, {0x0b, 0x0c, 0x0d, 0x0f, 0x10}};
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 3; ++c) p[i * 3 + c] = ega[i][c];
  for (int i = 0; i < 16; ++i)
    for (int c = 0; c < 3; ++c) p[(16 + i) * 3 + c] = greys[i];
  for (int t = 0; t < 9; ++t) {
    const uint8_t* v = levels[t];
    for (int h = 0; h < 24; ++h) {
      uint8_t r, g, b;
      if (h <= 4) { r = v[h]; g = v[0]; b = v[4]; }
      else if (h <= 8) { r = v[4]; g = v[0]; b = v[8 - h]; }
      else if (h <= 12) { r = v[4]; g = v[h - 8]; b = v[0]; }
      else if (h <= 16) { r = v[16 - h]; g = v[4]; b = v[0]; }
      else if (h <= 20) { r = v[0]; g = v[4]; b = v[h - 16]; }
      else { r = v[0]; g = v[24 - h]; b = v[4]; }
      int e = 32 + t * 24 + h;
      p[e * 3] = r; p[e * 3 + 1] = g; p[e * 3 + 2] = b;
    }
  }
  return p;  // 248-255 stay black
}

enum class Access { Read, Write };

// Runs fn(offset, n) over count bytes from offset, in pieces that never
// cross the end of the window or the point where a retrace passes; each
// piece is charged after it is carried out. A piece that writes marks the
// frame as changed before its charge: a retrace that passes there publishes
// the block as far as it got, and the pieces after it mark the frame again,
// so the next retrace shows the rest.
template <Access kind, typename Fn>
void in_charged_pieces(uint16_t offset, uint32_t count, Fn fn) {
  while (count > 0) {
    uint32_t n = std::min<uint32_t>(count, 65536u - offset);
    n = static_cast<uint32_t>(std::min<int64_t>(n, vemo::platform::accesses_until_retrace(display())));
    uint32_t done = fn(offset, n);
    if (kind == Access::Write && done > 0) display()->frame_dirty = 1;
    vemo::platform::charge_accesses(display(), done);
    if (done < n) return;
    offset = static_cast<uint16_t>(offset + n);
    count -= n;
  }
}

}  // namespace

const std::array<uint8_t, 768> kDefaultPalette = make_default_palette();

// A block that stays inside the window and inside what is left of the
// budget is one plain copy charged in one step (which lets the retrace pass
// when the block uses the budget up, as its last byte would): the FLI
// decoders make a block operation of every short run, and pictures write a
// row at a time, so this path is kept short. Only a block that a retrace
// cuts is done in pieces.
static bool whole_in_budget(const DisplayState* d, uint16_t offset, uint32_t count) {
  return count <= 65536u - offset && count <= vemo::platform::accesses_until_retrace(d);
}

void screen_fill(uint16_t offset, uint32_t count, uint8_t value) {
  if (DisplayState* d = display(); whole_in_budget(d, offset, count)) {
    std::memset(d->screen + offset, value, count);
    if (count > 0) d->frame_dirty = 1;
    vemo::platform::charge_accesses(d, count);
    return;
  }
  in_charged_pieces<Access::Write>(offset, count, [value](uint16_t o, uint32_t n) {
    std::memset(display()->screen + o, value, n);
    return n;
  });
}

void screen_write_block(uint16_t offset, const uint8_t* src, uint32_t count) {
  if (DisplayState* d = display(); whole_in_budget(d, offset, count)) {
    std::memcpy(d->screen + offset, src, count);
    if (count > 0) d->frame_dirty = 1;
    vemo::platform::charge_accesses(d, count);
    return;
  }
  in_charged_pieces<Access::Write>(offset, count, [&src](uint16_t o, uint32_t n) {
    std::memcpy(display()->screen + o, src, n);
    src += n;
    return n;
  });
}

void screen_add_rect(uint16_t offset, int width, int height, uint8_t value) {
  if (width <= 0 || height <= 0) return;
  DisplayState* d = display();
  const int64_t cost = 2 * static_cast<int64_t>(width) * height;
  if (cost <= vemo::platform::accesses_until_retrace(d)) {
    for (int r = 0; r < height; ++r) {
      for (int c = 0; c < width; ++c) {
        uint8_t& b = d->screen[static_cast<uint16_t>(offset + c)];
        b = static_cast<uint8_t>(b + value);
      }
      offset = static_cast<uint16_t>(offset + kScreenWidth);
    }
    d->frame_dirty = 1;
    vemo::platform::charge_accesses(d, cost);
    return;
  }
  // Across the end of the budget, byte by byte: a retrace may come between
  // the read of a byte and its write.
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) Screen[static_cast<uint16_t>(offset + c)] += value;
    offset = static_cast<uint16_t>(offset + kScreenWidth);
  }
}

void screen_read_block(uint16_t offset, uint8_t* dst, uint32_t count) {
  in_charged_pieces<Access::Read>(offset, count, [&dst](uint16_t o, uint32_t n) {
    std::memcpy(dst, display()->screen + o, n);
    dst += n;
    return n;
  });
}

uint32_t screen_fread(uint16_t offset, uint32_t count, std::FILE* stream) {
  uint32_t total = 0;
  in_charged_pieces<Access::Write>(offset, count, [&](uint16_t o, uint32_t n) {
    auto got = static_cast<uint32_t>(std::fread(display()->screen + o, 1, n, stream));
    total += got;
    return got;
  });
  return total;
}

static void set_mode(uint8_t mode) {
  DisplayState* d = display();
  d->mode = mode;
  d->bios_mode = mode;
  d->frame_dirty = 1;
  std::memset(d->screen, 0, sizeof d->screen);
  d->dac_index = 0;
  d->dac_component = 0;
  if (mode == kMode13h) std::memcpy(d->palette, kDefaultPalette.data(), sizeof d->palette);
}

void enter_graphics_mode() { set_mode(kMode13h); }
void enter_text_mode() { set_mode(kModeText); }

void set_video_mode(uint16_t mode) {
  set_mode(static_cast<uint8_t>(mode) == kMode13h ? kMode13h : kModeText);
}

void mark_bios_text_mode() { display()->bios_mode = kModeText; }

void wait_retrace() { vemo::platform::pass_retrace(); }

void put_pixel(int16_t x, int16_t y, uint8_t colour) {
  Screen[static_cast<uint16_t>(y * 320 + x)] = colour;
}

uint8_t get_pixel(int16_t x, int16_t y) { return Screen[static_cast<uint16_t>(y * 320 + x)]; }

void clear_screen() { screen_fill(0, kVisibleBytes, 0); }

void dac_write_index(uint8_t index) {
  DisplayState* d = display();
  d->dac_index = index;
  d->dac_component = 0;
}

void dac_write_data(uint8_t value) {
  DisplayState* d = display();
  d->palette[d->dac_index * 3 + d->dac_component] = value & 0x3f;
  d->frame_dirty = 1;
  if (++d->dac_component == 3) {
    d->dac_component = 0;
    d->dac_index = static_cast<uint8_t>(d->dac_index + 1);
  }
}

void dac_write_block(const uint8_t* values, uint32_t count, int shift) {
  DisplayState* d = display();
  if (count > 0) d->frame_dirty = 1;
  // The write position runs through the palette's bytes and wraps at its end.
  uint32_t at = d->dac_index * 3u + d->dac_component;
  uint8_t* const palette = d->palette;
  // In stretches up to the palette's end, each a plain loop over bytes.
  for (uint32_t i = 0; i < count;) {
    const uint32_t n = std::min(count - i, static_cast<uint32_t>(vemo::platform::kPaletteBytes) - at);
    for (uint32_t k = 0; k < n; ++k) palette[at + k] = static_cast<uint8_t>(values[i + k] >> shift) & 0x3f;
    i += n;
    at += n;
    if (at == vemo::platform::kPaletteBytes) at = 0;
  }
  d->dac_index = static_cast<uint8_t>(at / 3);
  d->dac_component = static_cast<uint8_t>(at % 3);
}

uint8_t display_mode() { return display()->mode; }
uint8_t bios_video_mode() { return display()->bios_mode; }
const uint8_t* palette_entry(uint8_t index) { return display()->palette + index * 3; }
uint64_t retrace_count() { return display()->tick; }
