// The PCX picture loader.
//
// A picture is read in three passes over the caller's stream: the 128-byte
// header (only the window corners are looked at), the palette at the end of
// the file, then the run-length encoded pixels from byte 128 on. The pixels
// go straight into their destination as they are decoded, one byte at a time
// from the buffered stream: onto Screen, where the viewer sees the picture
// grow from the top, or into BackBuffer for a dissolve.
#include "formats/pcx.h"

#include <cstdint>

#include "display/backbuffer.h"
#include "display/vga.h"
#include "platform/process.h"

// The back buffer's storage is allocated by the show frame; the pointer lives
// beside load_picture, its only writer.
uint8_t* BackBuffer = nullptr;

namespace {

constexpr int kHeaderBytes = 128;
constexpr long kPaletteTail = 769;  // marker byte + 256 x RGB
constexpr int kPaletteMarker = 12;
constexpr uint8_t kRunCode = 0xC0;

// Each ä is byte 84h of code page 437.
constexpr const char* kWrongSizeMessage = "Meppois, sullon v\x84\x84r\x84 pcx kuva\n";

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Where decoded pixels go. Screen writes are charged one access a byte (a run
// is written as one block of the same bytes in the same order).
struct ScreenDestination {
  void put(uint16_t offset, uint8_t v) const { Screen[offset] = v; }
  void fill(uint16_t offset, uint32_t count, uint8_t v) const { screen_fill(offset, count, v); }
};

struct BackBufferDestination {
  void put(uint16_t offset, uint8_t v) const { BackBuffer[offset] = v; }
  void fill(uint16_t offset, uint32_t count, uint8_t v) const {
    for (uint32_t i = 0; i < count; ++i) BackBuffer[offset + i] = v;
  }
};

// A read past the end of the file gives EOF, whose low byte FFh is a run
// code of 63; the value after it is FFh too, so the rest fills with 255.
uint8_t next_byte(std::FILE* stream) { return static_cast<uint8_t>(std::getc(stream)); }

void check_size(std::FILE* stream) {
  // A file shorter than the header leaves the rest of it zero: a 1x1 window,
  // which is refused below.
  uint8_t header[kHeaderBytes] = {};
  std::fread(header, 1, sizeof header, stream);
  uint16_t xmin = le16(header + 4), ymin = le16(header + 6);
  uint16_t xmax = le16(header + 8), ymax = le16(header + 10);
  // Width and height wrap at 16 bits: xmin FFFFh with xmax 318 is 320 wide.
  auto width = static_cast<uint16_t>(xmax - xmin + 1);
  auto height = static_cast<uint16_t>(ymax - ymin + 1);
  if (width == kScreenWidth && height == kScreenHeight) return;
  enter_text_mode();
  vemo::platform::console_write(kWrongSizeMessage);
  vemo::platform::end_process(0);
}

void load_palette(std::FILE* stream) {
  // A file too short to hold a palette has no marker to find: the palette in
  // force stays, as for a file without one.
  if (std::fseek(stream, -kPaletteTail, SEEK_END) != 0) return;
  if (std::getc(stream) != kPaletteMarker) return;
  dac_write_index(0);
  // The file stores 8-bit components; the DAC takes 6.
  for (int i = 0; i < 768; ++i) dac_write_data(static_cast<uint8_t>(next_byte(stream) >> 2));
}

template <typename Destination>
void decode_pixels(std::FILE* stream, const Destination& dest) {
  std::fseek(stream, kHeaderBytes, SEEK_SET);
  for (int row = 0; row < kScreenHeight; ++row) {
    const auto row_start = static_cast<uint16_t>(row * kScreenWidth);
    int column = 0;
    while (column < kScreenWidth) {
      uint8_t b = next_byte(stream);
      if ((b & kRunCode) == kRunCode) {
        int count = b & 0x3F;
        uint8_t v = next_byte(stream);
        // The part of a run past the row's end is dropped: nothing carries
        // over, and the next row starts with the next byte of the file.
        int kept = count < kScreenWidth - column ? count : kScreenWidth - column;
        if (kept > 0) dest.fill(static_cast<uint16_t>(row_start + column), static_cast<uint32_t>(kept), v);
        column += kept;
      } else {
        dest.put(static_cast<uint16_t>(row_start + column), b);
        ++column;
      }
    }
  }
}

template <typename Destination>
void read_picture(std::FILE* stream, const Destination& dest) {
  clear_screen();
  check_size(stream);
  load_palette(stream);
  decode_pixels(stream, dest);
}

}  // namespace

void show_picture(std::FILE* stream) { read_picture(stream, ScreenDestination{}); }

void load_picture(std::FILE* stream) { read_picture(stream, BackBufferDestination{}); }
