// The PCX picture loader, in the order of the file: Screen is cleared, the
// 128-byte header is read (only the window corners are looked at), the
// palette is loaded from the end of the file, and the run-length encoded
// pixels from byte 128 on are decoded row by row, top to bottom.
//
// The pixels go to their destination a row at a time as the rows are
// decoded: onto Screen through the display model's charged block write (so
// the viewer sees the picture grow from the top, and every pixel costs its
// one access in the order it is written), or into the back buffer as plain
// memory. When the clear and every pixel fit before the next retrace (always
// at native speed), no retrace can show the picture half drawn, and the rows
// are decoded straight into Screen and charged in one step at the end (see
// show_whole_picture).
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
constexpr uint8_t kPaletteMarker = 12;
constexpr uint8_t kRunCode = 0xC0;  // both top bits set: a run
constexpr uint8_t kRunCount = 0x3F;
// What every read past the end of the file gives: the low byte of getc's
// EOF, a run code of 63 whose value is FFh too, so the rest of the picture
// fills with 255.
constexpr uint8_t kPastTheEnd = 0xFF;

// Each ä is byte 84h of code page 437.
constexpr const char* kWrongSizeMessage = "Meppois, sullon v\x84\x84r\x84 pcx kuva\n";

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The bytes the decoding of a row looks at in one piece: a row of 320 runs
// of one pixel, each a run code and its value (runs of 0 apart, after each
// of which the window moves on).
constexpr uint32_t kRowMostBytes = 2 * kScreenWidth;
// Literal bytes are looked at eight at a time.
constexpr uint32_t kLiteralsAtOnce = 8;
constexpr uint32_t kWindowBytes = kRowMostBytes + kLiteralsAtOnce;
// A row is decoded into a buffer with room past its end for a whole run or
// eight literals stored at its last pixel.
constexpr uint32_t kRowSlack = kRunCount;

// The picture file's bytes, read from the stream in blocks into a buffer of
// our own, and handed out one at a time or a row's worth at a time. Past the
// end of the file every byte is FFh.
class PcxReader {
 public:
  explicit PcxReader(std::FILE* stream) : stream_(stream), block_at_(std::ftell(stream)) {
    if (block_at_ < 0) block_at_ = 0;
  }

  uint8_t byte() {
    if (next_ >= filled_ && !refill()) return kPastTheEnd;
    return buffer_[next_++];
  }

  // Up to n bytes into `into`, as many as the file still holds.
  uint32_t block(uint8_t* into, uint32_t n) {
    uint32_t got = 0;
    while (got < n && (next_ < filled_ || refill())) {
      const uint32_t take = std::min(n - got, filled_ - next_);
      std::memcpy(into + got, buffer_ + next_, take);
      next_ += take;
      got += take;
    }
    return got;
  }

  // The next kWindowBytes bytes (FFh past the end of the file), which the
  // caller may read and then hand back with consume.
  const uint8_t* row_window() {
    if (filled_ < next_ + kWindowBytes && !ended_) {
      // What is left of the block goes to the front, and more is read.
      const uint32_t left = filled_ > next_ ? filled_ - next_ : 0;
      std::memmove(buffer_, buffer_ + next_, left);
      block_at_ += next_;
      next_ = 0;
      filled_ = left;
      read_more();
    }
    if (filled_ < next_ + kWindowBytes) {
      // Past the end of the file nothing but FFh follows, wherever the
      // decoding stands.
      next_ = std::min(next_, filled_);
      const uint32_t from = std::max(filled_, next_);
      std::fill(buffer_ + from, buffer_ + next_ + kWindowBytes, kPastTheEnd);
    }
    return buffer_ + next_;
  }
  void consume(uint32_t n) { next_ += n; }

  // Moves to a byte offset from the start of the file (SEEK_SET) or from
  // its end (SEEK_END, negative); false when the file has no such offset.
  // Within what the buffer holds the move is made there, so that a file of
  // the usual size, all of it in the first block, is read once (and a pipe
  // can be read at all).
  bool seek(long offset, int whence) {
    long target = offset;
    if (whence == SEEK_END && ended_) {
      target = block_at_ + static_cast<long>(filled_) + offset;
      whence = SEEK_SET;
      if (target < 0) return false;
    }
    if (whence == SEEK_SET && target >= block_at_ && target <= block_at_ + static_cast<long>(filled_)) {
      next_ = static_cast<uint32_t>(target - block_at_);
      return true;
    }
    // A stream that cannot be moved (a pipe) keeps what the buffer holds.
    if (std::fseek(stream_, offset, whence) != 0) return false;
    next_ = filled_ = 0;
    ended_ = false;
    block_at_ = std::ftell(stream_);
    return block_at_ >= 0;
  }

  // Leaves the stream just after the last byte handed out, as reading the
  // stream byte by byte would have: at the end of the file when the
  // decoding went past it.
  void leave_stream_after_last_byte() {
    if (next_ < filled_ || !ended_) std::fseek(stream_, block_at_ + static_cast<long>(next_), SEEK_SET);
  }

 private:
  // The next block; false at the end of the file.
  bool refill() {
    if (ended_) return false;
    block_at_ += filled_;
    next_ = filled_ = 0;
    read_more();
    return filled_ > 0;
  }
  void read_more() {
    const std::size_t room = kCapacity - filled_;
    const std::size_t got = std::fread(buffer_ + filled_, 1, room, stream_);
    filled_ += static_cast<uint32_t>(got);
    if (got < room) ended_ = true;
  }

  // The first block holds the header and 64 KB of pixel data: a picture
  // file of the usual size whole.
  static constexpr uint32_t kCapacity = kHeaderBytes + 65536;
  std::FILE* stream_;
  long block_at_;  // the file offset of buffer_[0]
  uint32_t next_ = 0;
  uint32_t filled_ = 0;  // bytes of the file in the buffer
  bool ended_ = false;
  static inline uint8_t buffer_[kCapacity + kWindowBytes];
};

// Where the decoded rows go: Screen, as one charged block write a row, so
// that each pixel costs its one access in the order the rows are decoded
// (a retrace that passes inside a row shows the row as far as it got), or
// the back buffer, plain memory laid out like the visible Screen.
struct ToScreen {
  void row(uint16_t offset, const uint8_t* pixels) { screen_write_block(offset, pixels, kScreenWidth); }
};
struct ToMemory {
  uint8_t* picture;
  void row(uint16_t offset, const uint8_t* pixels) { std::memcpy(picture + offset, pixels, kScreenWidth); }
};

// How many of the eight bytes from p on come before the first run code
// (a byte with both top bits set); p itself is not one.
uint32_t literals_from(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    // Bit 7 of a byte is set here when both its top bits are.
    const uint64_t codes = w & (w << 1) & 0x8080808080808080ULL;
    return codes ? static_cast<uint32_t>(std::countr_zero(codes)) / 8 : kLiteralsAtOnce;
  } else {
    uint32_t n = 1;
    while (n < kLiteralsAtOnce && (p[n] & kRunCode) != kRunCode) ++n;
    return n;
  }
}

// One row of 320 pixels. A byte of C0h or more is a run code: its low six
// bits count the repeats of the byte after it. Any other byte is one pixel.
// A run is counted down in full even where the row ends first: what reaches
// past the row is dropped, nothing carries over, and the next row starts
// with the next byte of the file. A run of 0 takes its value byte and writes
// nothing.
// `row` has room for kRowSlack bytes past its 320.
void decode_row(PcxReader& in, uint8_t* __restrict row) {
  const uint8_t* from = in.row_window();
  const uint8_t* p = from;
  uint8_t* at = row;
  uint8_t* const row_end = row + kScreenWidth;
  for (;;) {
    const uint8_t b = *p;
    if ((b & kRunCode) == kRunCode) {
      const uint32_t count = b & kRunCount;
      // Stored as the longest run, 63 bytes, so that the store is the same
      // whatever the count: what lies past the count is overwritten next,
      // or past the row's end, dropped.
      std::memset(at, p[1], kRunCount);
      at += count;
      p += 2;
      if (at >= row_end) [[unlikely]] break;
      if (count == 0) [[unlikely]] {
        // A run of 0 writes nothing, so a row may take any number of bytes:
        // the window moves on.
        in.consume(static_cast<uint32_t>(p - from));
        p = from = in.row_window();
      }
    } else {
      // A literal, and the literals after it: eight bytes are copied at
      // once, and as many kept as come before the next run code; those
      // past the row's end are handed back to the next row.
      const uint32_t n = literals_from(p);
      std::memcpy(at, p, kLiteralsAtOnce);
      at += n;
      p += n;
      if (at >= row_end) [[unlikely]] {
        p -= at - row_end;
        break;
      }
    }
  }
  in.consume(static_cast<uint32_t>(p - from));
}

// The 200 rows, top to bottom.
template <typename Out>
void decode_pixels(PcxReader& in, Out& out) {
  uint8_t row[kScreenWidth + kRowSlack];
  for (int y = 0; y < kScreenHeight; ++y) {
    decode_row(in, row);
    out.row(static_cast<uint16_t>(y * kScreenWidth), row);
  }
}

bool size_is_right(const uint8_t* header) {
  const uint16_t xmin = le16(header + 4), ymin = le16(header + 6);
  const uint16_t xmax = le16(header + 8), ymax = le16(header + 10);
  // Width and height wrap at 16 bits: xmin FFFFh with xmax 318 is 320 wide.
  const auto width = static_cast<uint16_t>(xmax - xmin + 1);
  const auto height = static_cast<uint16_t>(ymax - ymin + 1);
  return width == kScreenWidth && height == kScreenHeight;
}

[[noreturn]] void refuse_picture() {
  enter_text_mode();
  vemo::platform::console_write(kWrongSizeMessage);
  vemo::platform::end_process(0);
}

// The 768 bytes after a marker of 12 at 769 bytes before the end of the
// file, each shifted from 8 bits to the DAC's 6. Without the marker (or in a
// file too short to hold one) the palette in force stays.
void load_palette(PcxReader& in) {
  if (!in.seek(-kPaletteTail, SEEK_END) || in.byte() != kPaletteMarker) return;
  uint8_t palette[kPaletteTail - 1];
  // What the file no longer holds reads as FFh, as past its end.
  const uint32_t got = in.block(palette, sizeof palette);
  std::fill(palette + got, palette + sizeof palette, kPastTheEnd);
  dac_write_index(0);
  dac_write_block(palette, sizeof palette, 2);
}

// The steps both loaders take, up to the pixels: the reader is left at
// byte 128. Screen is cleared first, unless `clear` is false: then the
// caller writes every visible byte before a retrace can pass, and charges
// the clear's accesses itself.
void read_header_and_palette(PcxReader& in, bool clear = true) {
  if (clear) clear_screen();
  uint8_t header[kHeaderBytes];
  // What a file shorter than the header does not hold reads as 0.
  const uint32_t got = in.block(header, kHeaderBytes);
  std::fill(header + got, header + kHeaderBytes, uint8_t{0});
  if (!size_is_right(header)) {
    if (!clear) clear_screen();
    refuse_picture();
  }
  load_palette(in);
  in.seek(kHeaderBytes, SEEK_SET);
}

// The clear and the rows cost an access a byte of the visible Screen each.
constexpr int64_t kWholePictureAccesses = 2 * int64_t{kVisibleBytes};

// When the clear and every row fit before the next retrace (always at
// native speed), no retrace can show the picture half drawn: the rows are
// decoded straight into Screen, the last one through the row buffer so
// that nothing past the visible bytes is touched, and the accesses of the
// clear and the rows are charged in one step at the end, where the last
// one would have been. Screen ends the same and the retrace passes at the
// same access as byte by byte.
void show_whole_picture(PcxReader& in, vemo::platform::DisplayState* d) {
  read_header_and_palette(in, false);
  uint8_t* const screen = d->screen;
  for (int y = 0; y < kScreenHeight - 1; ++y) decode_row(in, screen + y * kScreenWidth);
  uint8_t last[kScreenWidth + kRowSlack];
  decode_row(in, last);
  std::memcpy(screen + (kScreenHeight - 1) * kScreenWidth, last, kScreenWidth);
  d->frame_dirty = 1;
  vemo::platform::charge_accesses(d, kWholePictureAccesses);
}

}  // namespace

void show_picture(std::FILE* stream) {
  PcxReader in(stream);
  if (vemo::platform::DisplayState* d = vemo::platform::display();
      vemo::platform::accesses_until_retrace(d) >= kWholePictureAccesses) {
    show_whole_picture(in, d);
  } else {
    read_header_and_palette(in);
    ToScreen out;
    decode_pixels(in, out);
  }
  in.leave_stream_after_last_byte();
}

void load_picture(std::FILE* stream, uint8_t* into) {
  PcxReader in(stream);
  read_header_and_palette(in);
  ToMemory out{into};
  decode_pixels(in, out);
  in.leave_stream_after_last_byte();
}
