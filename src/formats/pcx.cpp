// The PCX picture loader.
//
// A picture file of the usual size is read whole in one read: the 128-byte
// header (only the window corners are looked at), the run-length encoded
// pixels from byte 128 on and the palette at its end. A larger file is read
// in blocks, its palette from its end, its pixels only as far as the
// decoding gets. The pixels are decoded from memory, the rows one after the
// other, into Screen itself when no retrace can pass before the picture is
// done, else into a picture buffer that then goes onto Screen (or into the
// back buffer) as one block: on Screen it is charged byte by byte in the
// same order as pixel by pixel, so that the viewer sees the picture grow
// from the top.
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

// The file as it is read: one read of the header and the first block of
// pixel data (a picture file of the usual size is then whole in memory),
// more blocks only as the decoding gets to them. A read past the end of the
// file gives FFh, as the low byte of getc's EOF: a run code of 63 whose value
// is FFh too, so the rest of the picture fills with 255.
class FileInput {
 public:
  // Reads the header and the first block; a file shorter than the header
  // leaves the rest of it 0.
  explicit FileInput(std::FILE* stream) : stream_(stream) {
    const std::size_t got = std::fread(buffer_, 1, kCapacity, stream_);
    ended_ = got < kCapacity;
    data_end_at_ = static_cast<long>(got);
    if (got < static_cast<std::size_t>(kHeaderBytes)) std::fill(buffer_ + got, buffer_ + kHeaderBytes, uint8_t{0});
    // Past the end of a short file, only as many FFh bytes as the picture
    // can use (a row of them is six runs): more come when they are needed.
    const std::size_t pixels_from = std::max(got, static_cast<std::size_t>(kHeaderBytes));
    const std::size_t filled = ended_ ? std::min(pixels_from + kEndFill, kCapacity) : kCapacity;
    std::fill(buffer_ + pixels_from, buffer_ + filled, uint8_t{0xFF});
    next_ = buffer_ + kHeaderBytes;
    end_ = buffer_ + filled;
  }

  const uint8_t* header() const { return buffer_; }

  // The 768 bytes of the palette at the end of the file when it has one (the
  // marker byte before them), else null. A file of a block or less is in
  // memory already; a larger one is read at its end, and reading then goes
  // on where the first block ended.
  const uint8_t* palette() {
    if (ended_) {
      const long size = data_end_at_;
      if (size < kPaletteTail || buffer_[size - kPaletteTail] != kPaletteMarker) return nullptr;
      return buffer_ + size - kPaletteTail + 1;
    }
    const uint8_t* found = nullptr;
    // A file too short to hold a palette has no marker to find: the palette
    // in force stays, as for a file without one.
    if (std::fseek(stream_, -kPaletteTail, SEEK_END) == 0) {
      const std::size_t got = std::fread(tail_, 1, sizeof tail_, stream_);
      // What the file no longer holds reads as FFh, as past its end.
      std::fill(tail_ + got, tail_ + kPaletteTail, uint8_t{0xFF});
      if (got > 0 && tail_[0] == kPaletteMarker) found = tail_ + 1;
    }
    std::fseek(stream_, data_end_at_, SEEK_SET);
    return found;
  }

  // At least n bytes to decode from (FFh past the end of the file).
  void ensure(std::size_t n) {
    if (available() < n) refill();
  }
  const uint8_t* next() const { return next_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - next_); }
  void consume(std::size_t n) { next_ += n; }

  // Leaves the stream just after the last byte decoded, as reading byte by
  // byte would have (at the end of the file when decoding went past it).
  void put_back() const {
    const long at = block_at_ + (next_ - buffer_);
    if (at < data_end_at_) std::fseek(stream_, at, SEEK_SET);
  }

 private:
  // The header, then the first block of pixel data.
  static constexpr std::size_t kCapacity = kHeaderBytes + kBlockBytes;
  static constexpr std::size_t kEndFill = 4096;

  void refill() {
    const auto unread = static_cast<std::size_t>(end_ - next_);
    std::memmove(buffer_, next_, unread);
    block_at_ += next_ - buffer_;
    next_ = buffer_;
    std::size_t got = 0;
    if (!ended_) {
      got = std::fread(buffer_ + unread, 1, kCapacity - unread, stream_);
      if (got < kCapacity - unread) ended_ = true;
      data_end_at_ = block_at_ + static_cast<long>(unread + got);
    }
    std::fill(buffer_ + unread + got, buffer_ + kCapacity, uint8_t{0xFF});
    end_ = buffer_ + kCapacity;
  }

  std::FILE* stream_;
  long block_at_ = 0;  // the file offset of buffer_[0]
  bool ended_ = false;
  uint8_t* next_ = buffer_;
  uint8_t* end_ = buffer_;
  long data_end_at_ = 0;  // the file offset past the last byte read
  static inline uint8_t buffer_[kCapacity];
  static inline uint8_t tail_[kPaletteTail];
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

// How far past the last pixel the decoding may write: a run is stored
// whole (up to 63 bytes) and only what fits its row kept, a span of literal
// bytes copied 16 at a time.
constexpr int kSlack = 64;

// Where the decoding stands: the next pixel, the end of its row and the end
// of the picture. The rows lie one after the other.
struct Picture {
  uint8_t* at;
  uint8_t* row_end;
  uint8_t* end;
};

// 16 bytes of each value, for storing a run 16 bytes at a time.
struct Splats {
  uint8_t of[256][16];
};
constexpr Splats make_splats() {
  Splats s{};
  for (int v = 0; v < 256; ++v)
    for (uint8_t& b : s.of[v]) b = static_cast<uint8_t>(v);
  return s;
}
alignas(16) constexpr Splats kSplats = make_splats();

// Decodes from p on, while p is before `limit` (16 bytes can be read from
// any byte before it) and the picture is not complete; returns where it
// stopped. A run's part past its row's end is dropped: nothing carries over,
// and the next row starts with the next byte of the file. A span of literal
// bytes may run on from one row into the next; of the last row's, only what
// the picture needs is taken.
const uint8_t* decode_tokens(const uint8_t* p, const uint8_t* limit, Picture& picture) {
  uint8_t* at = picture.at;
  uint8_t* row_end = picture.row_end;
  uint8_t* const end = picture.end;
  while (p < limit) {
    if ((p[0] & kRunCode) == kRunCode) {
      const unsigned count = p[0] & 0x3F;
      const uint8_t* value = kSplats.of[p[1]];
      std::memcpy(at, value, 16);
      std::memcpy(at + 16, value, 16);
      if (count > 32) [[unlikely]] {
        std::memcpy(at + 32, value, 16);
        std::memcpy(at + 48, value, 16);
      }
      at += count;
      p += 2;
      if (at >= row_end) [[unlikely]] {
        at = row_end;
        if (row_end == end) break;
        row_end += kScreenWidth;
      }
    } else {
      const std::size_t n = literals_in_16(p);
      std::memcpy(at, p, 16);
      if (at + n >= row_end) [[unlikely]] {
        if (row_end == end) {
          p += end - at;
          at = end;
          break;
        }
        row_end += kScreenWidth;
      }
      at += n;
      p += n;
    }
  }
  picture = {at, row_end, end};
  return p;
}

// The 200 rows into `into`, which has room for kSlack bytes past them.
void decode_picture(FileInput& in, uint8_t* into) {
  constexpr std::size_t kLookAhead = 16;
  Picture picture{into, into + kScreenWidth, into + kVisibleBytes};
  while (picture.at < picture.end) {
    in.ensure(kLookAhead + 1);
    const uint8_t* from = in.next();
    const uint8_t* to = decode_tokens(from, from + in.available() - kLookAhead, picture);
    in.consume(static_cast<std::size_t>(to - from));
  }
  in.put_back();
}

// A picture decoded away from its destination.
uint8_t g_picture[kVisibleBytes + kSlack];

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

void load_palette(FileInput& in) {
  if (const uint8_t* palette = in.palette()) {
    dac_write_index(0);
    // The file stores 8-bit components; the DAC takes 6.
    dac_write_block(palette, kPaletteTail - 1, 2);
  }
}

}  // namespace

// Screen is cleared first, then the header, the palette and the pixels are
// read. When what is left of the budget covers the clearing and every pixel,
// no retrace can pass before the last pixel is written, so the picture is
// decoded straight into Screen (the clearing it would overwrite is left out)
// and the accesses of both are charged in one step at the end, which lets
// the retrace pass there when they use the budget up, as the last pixel
// would. Otherwise the picture is decoded first and then written as one
// block: charged byte by byte in the same order as pixel by pixel, split
// where a retrace passes, the viewer sees it grow from the top.
void show_picture(std::FILE* stream) {
  vemo::platform::DisplayState* d = vemo::platform::display();
  const bool whole = vemo::platform::accesses_until_retrace(d) >= 2 * static_cast<int64_t>(kVisibleBytes);
  if (!whole) clear_screen();
  FileInput in(stream);
  if (!size_is_right(in.header())) {
    if (whole) clear_screen();
    refuse_picture();
  }
  load_palette(in);
  if (!whole) {
    decode_picture(in, g_picture);
    screen_write_block(0, g_picture, kVisibleBytes);
    return;
  }
  // The slack falls on the bytes past the visible picture, which are put
  // back as they were.
  d = vemo::platform::display();
  uint8_t hidden[kSlack];
  std::memcpy(hidden, d->screen + kVisibleBytes, sizeof hidden);
  decode_picture(in, d->screen);
  std::memcpy(d->screen + kVisibleBytes, hidden, sizeof hidden);
  d->frame_dirty = 1;
  vemo::platform::charge_accesses(d, 2 * static_cast<int64_t>(kVisibleBytes));
}

void load_picture(std::FILE* stream, uint8_t* into) {
  clear_screen();
  FileInput in(stream);
  if (!size_is_right(in.header())) refuse_picture();
  load_palette(in);
  decode_picture(in, g_picture);
  std::memcpy(into, g_picture, kVisibleBytes);
}
