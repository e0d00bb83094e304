// The five chunk decoders of the FLI player.
//
// Each reads exactly its chunk's data and, where its layout has one, the pad
// byte, so that the stream is left at the next chunk or frame header. LC and
// BRUN keep their write position as a 16-bit offset into the Screen window:
// however malformed the data, it wraps inside the window, and writes at
// 64000 and above land in the part that is never shown. Literal runs and
// repeated bytes go to Screen as block writes, charged byte for byte in the
// same order as single writes.
#include "display/vga.h"
#include "formats/fli.h"
#include "formats/fli_reader.h"

// Palette packets: a skip over entries, then count entries of red, green and
// blue. The values are 6-bit already and go to the DAC as they stand (the DAC
// keeps their low 6 bits); past entry 255 the DAC goes on at entry 0.
void decode_color_chunk() {
  uint16_t packets = fli_read_u16();
  uint32_t index = 0;
  uint32_t last_count = 0;
  for (uint16_t p = 0; p < packets; ++p) {
    index += fli_read_byte();
    uint32_t count = fli_read_byte();
    if (count == 0) count = 256;
    dac_write_index(static_cast<uint8_t>(index));
    for (uint32_t i = 0; i < count * 3; ++i) dac_write_data(fli_read_byte());
    index += count;
    last_count = count;
  }
  // Only the last packet's count decides the pad byte, not the length of
  // the data (a count of 0 stands for 256, so it is even).
  if (packets > 0 && (last_count & 1)) fli_read_byte();
}

// Delta lines: from a first line down, packets of a skip and a signed size;
// a positive size brings that many pixels, a size of 0 or less one pixel
// repeated. Each line starts 320 bytes after the start of the line before,
// wherever that line's packets ended.
void decode_lc_chunk() {
  uint64_t start = fli_read_offset();
  uint16_t first_line = fli_read_u16();
  uint16_t position = static_cast<uint16_t>(first_line * 320);
  uint16_t lines = fli_read_u16();
  for (uint16_t line = 0; line < lines; ++line) {
    uint8_t packets = fli_read_byte();
    uint16_t line_start = position;
    for (uint8_t p = 0; p < packets; ++p) {
      position = static_cast<uint16_t>(position + fli_read_byte());
      auto size = static_cast<int8_t>(fli_read_byte());
      if (size > 0) {
        const uint8_t* pixels = fli_read_bytes(static_cast<uint32_t>(size));
        screen_write_block(position, pixels, static_cast<uint32_t>(size));
        position = static_cast<uint16_t>(position + size);
      } else {
        uint8_t value = fli_read_byte();
        screen_fill(position, static_cast<uint32_t>(-size), value);
        position = static_cast<uint16_t>(position - size);
      }
    }
    position = static_cast<uint16_t>(line_start + 320);
  }
  // The pad goes by every byte read since the chunk header.
  if ((fli_read_offset() - start) & 1) fli_read_byte();
}

// Nothing is read: the visible picture becomes 0.
void decode_black_chunk() { clear_screen(); }

// A whole picture in 200 lines of runs: a positive size is one pixel
// repeated, a size of 0 or less brings that many pixels (the opposite of
// LC). The lines are not realigned: a line that yields fewer or more than
// 320 pixels moves every line after it.
void decode_brun_chunk() {
  uint64_t start = fli_read_offset();
  uint16_t position = 0;
  for (int line = 0; line < kScreenHeight; ++line) {
    uint8_t packets = fli_read_byte();
    for (uint8_t p = 0; p < packets; ++p) {
      auto size = static_cast<int8_t>(fli_read_byte());
      if (size > 0) {
        uint8_t value = fli_read_byte();
        screen_fill(position, static_cast<uint32_t>(size), value);
        position = static_cast<uint16_t>(position + size);
      } else {
        auto n = static_cast<uint32_t>(-size);
        const uint8_t* pixels = fli_read_bytes(n);
        screen_write_block(position, pixels, n);
        position = static_cast<uint16_t>(position + n);
      }
    }
  }
  if ((fli_read_offset() - start) & 1) fli_read_byte();
}

// The whole visible picture, uncompressed, in one block read; no pad byte.
void decode_copy_chunk() { fli_read_to_screen(kVisibleBytes); }
