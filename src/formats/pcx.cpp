// The PCX picture loader.
//
// A picture is read in three passes over the caller's stream: the 128-byte
// header (only the window corners are looked at), the palette at the end of
// the file, then the run-length encoded pixels from byte 128 on. The pixels
// are read in large blocks, only as far as the decoding gets, and decoded
// from memory a row at a time; each row then goes into its destination as
// one block: onto Screen, where the viewer sees the picture grow from the
// top (a row costs its 320 accesses, in the same order as pixel by pixel),
// or into the back buffer for a dissolve.
#include "formats/pcx.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "display/vga.h"
#include "platform/process.h"

namespace {

constexpr int kHeaderBytes = 128;
constexpr long kPaletteTail = 769;  // marker byte + 256 x RGB
constexpr int kPaletteMarker = 12;
constexpr uint8_t kRunCode = 0xC0;
constexpr uint32_t kBlockBytes = 65536;

// Each ä is byte 84h of code page 437.
constexpr const char* kWrongSizeMessage = "Meppois, sullon v\x84\x84r\x84 pcx kuva\n";

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The pixel data, a block of the file at a time. A read past the end of the
// file gives FFh, as the low byte of getc's EOF: a run code of 63 whose value
// is FFh too, so the rest of the picture fills with 255.
class PixelInput {
 public:
  explicit PixelInput(std::FILE* stream) : stream_(stream) {}

  // At least two bytes to decode from (a run code and its value).
  void ensure_two() {
    if (end_ - next_ < 2) refill();
  }
  const uint8_t* next() const { return next_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - next_); }
  void consume(std::size_t n) { next_ += n; }

  // Leaves the stream just after the last byte decoded, as reading byte by
  // byte would have (at the end of the file when decoding went past it).
  void put_back() const {
    const long at = block_at_ + (next_ - block_);
    if (at < data_end_at_) std::fseek(stream_, at, SEEK_SET);
  }

 private:
  void refill() {
    const auto unread = static_cast<std::size_t>(end_ - next_);
    std::memmove(block_, next_, unread);
    block_at_ += next_ - block_;
    next_ = block_;
    std::size_t got = 0;
    if (!ended_) {
      got = std::fread(block_ + unread, 1, kBlockBytes - unread, stream_);
      if (got < kBlockBytes - unread) ended_ = true;
      data_end_at_ = block_at_ + static_cast<long>(unread + got);
    }
    std::fill(block_ + unread + got, block_ + kBlockBytes, uint8_t{0xFF});
    end_ = block_ + kBlockBytes;
  }

  std::FILE* stream_;
  long block_at_ = kHeaderBytes;  // the file offset of block_[0]
  bool ended_ = false;
  uint8_t* next_ = block_;
  uint8_t* end_ = block_;
  long data_end_at_ = kHeaderBytes;  // the file offset past the last byte it gave
  // 16 bytes more than a block, so that 16 can be read from any byte of it.
  static inline uint8_t block_[kBlockBytes + 16];
};

// How many of the 16 bytes from p on come before the first run code (a byte
// of C0h or more): 16 when there is none. Eight bytes at a time.
std::size_t literals_in_16(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kTopBits = 0x8080808080808080ULL;
    uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    // Bit 7 of a byte is set here when its top two bits are.
    const uint64_t codes0 = w0 & (w0 << 1) & kTopBits;
    if (codes0) return static_cast<std::size_t>(std::countr_zero(codes0) >> 3);
    const uint64_t codes1 = w1 & (w1 << 1) & kTopBits;
    if (codes1) return 8 + static_cast<std::size_t>(std::countr_zero(codes1) >> 3);
    return 16;
  } else {
    std::size_t i = 0;
    while (i < 16 && (p[i] & kRunCode) != kRunCode) ++i;
    return i;
  }
}

// A row as it is decoded: 320 pixels and room after them, so that every
// span and run can be stored whole and only the part inside the row kept.
struct RowBuffer {
  uint8_t pixels[kScreenWidth + 64];
};

// One row of 320 pixels. The part of a run past the row's end is dropped:
// nothing carries over, and the next row starts with the next byte of the
// file.
void decode_row(PixelInput& in, RowBuffer& row) {
  const uint8_t* p = in.next();
  const uint8_t* end = p + in.available();
  int column = 0;
  while (column < kScreenWidth) {
    if (end - p < 2) [[unlikely]] {
      in.consume(static_cast<std::size_t>(p - in.next()));
      in.ensure_two();
      p = in.next();
      end = p + in.available();
    }
    if ((p[0] & kRunCode) == kRunCode) {
      const int count = p[0] & 0x3F;
      std::memset(row.pixels + column, p[1], 64);
      column += std::min(count, kScreenWidth - column);
      p += 2;
    } else {
      // 16 bytes are always there to be read; only those before the first
      // run code, inside the row and inside what was read are kept.
      const auto room = std::min(static_cast<std::size_t>(kScreenWidth - column), static_cast<std::size_t>(end - p));
      const std::size_t n = std::min(literals_in_16(p), room);
      std::memcpy(row.pixels + column, p, 16);
      column += static_cast<int>(n);
      p += n;
    }
  }
  in.consume(static_cast<std::size_t>(p - in.next()));
}

// Where decoded rows go. Screen writes are charged one access a byte, a row
// as one block of the same bytes in the same order.
struct ScreenDestination {
  void row(int y, const uint8_t* pixels) const {
    screen_write_block(static_cast<uint16_t>(y * kScreenWidth), pixels, kScreenWidth);
  }
};

struct MemoryDestination {
  uint8_t* into;
  void row(int y, const uint8_t* pixels) const { std::memcpy(into + y * kScreenWidth, pixels, kScreenWidth); }
};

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
  uint8_t tail[kPaletteTail];
  const std::size_t got = std::fread(tail, 1, sizeof tail, stream);
  if (got == 0 || tail[0] != kPaletteMarker) return;
  // What the file no longer holds reads as FFh, as past its end.
  std::fill(tail + got, tail + kPaletteTail, uint8_t{0xFF});
  dac_write_index(0);
  // The file stores 8-bit components; the DAC takes 6.
  dac_write_block(tail + 1, kPaletteTail - 1, 2);
}

template <typename Destination>
void decode_pixels(std::FILE* stream, Destination dest) {
  std::fseek(stream, kHeaderBytes, SEEK_SET);
  PixelInput in(stream);
  RowBuffer row;
  for (int y = 0; y < kScreenHeight; ++y) {
    decode_row(in, row);
    dest.row(y, row.pixels);
  }
  in.put_back();
}

template <typename Destination>
void read_picture(std::FILE* stream, Destination dest) {
  clear_screen();
  check_size(stream);
  load_palette(stream);
  decode_pixels(stream, dest);
}

}  // namespace

void show_picture(std::FILE* stream) { read_picture(stream, ScreenDestination{}); }

void load_picture(std::FILE* stream, uint8_t* into) { read_picture(stream, MemoryDestination{into}); }
