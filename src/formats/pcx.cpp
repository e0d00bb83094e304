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
#include "platform/file.h"
#include "platform/process.h"

// The small steps of the decoding are always inlined: they are a few
// instructions each, and a build with sanitizers or coverage would
// otherwise make a call of each.
#if defined(__GNUC__) || defined(__clang__)
#define VEMO_PCX_STEP inline __attribute__((always_inline))
#else
#define VEMO_PCX_STEP inline
#endif

// Dense pictures are decoded with SSSE3 where the processor has it (see
// decode_dense), through the compiler's vector types and builtins;
// elsewhere, and on other processors, token by token.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__EMSCRIPTEN__)
#define VEMO_PCX_SSSE3 1
#endif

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
    // In one read when the stream is of a file opened afresh (see
    // read_stream_block).
    const std::size_t got = vemo::platform::read_stream_block(stream_, buffer_, kCapacity, &direct_);
    ended_ = got < kCapacity;
    data_end_at_ = static_cast<long>(got);
    if (got < static_cast<std::size_t>(kHeaderBytes)) std::fill(buffer_ + got, buffer_ + kHeaderBytes, uint8_t{0});
    // Past the end of a short file, only as many FFh bytes as the picture
    // can use (a row of them is six runs): more come when they are needed.
    const std::size_t pixels_from = std::max(got, static_cast<std::size_t>(kHeaderBytes));
    const std::size_t filled = ended_ ? pixels_from + kEndFill : kCapacity;
    std::fill(buffer_ + pixels_from, buffer_ + filled + kOverread, uint8_t{0xFF});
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
  // Whether what is left to decode is all in memory, FFh after the end of
  // the file included, and may be read kOverread bytes past its end.
  bool all_in_memory() const { return ended_ && block_at_ == 0; }
  static constexpr std::size_t kOverread = 64;
  // The FFh bytes laid out past the end of a file that is all in memory.
  static constexpr std::size_t kEndFill = 4096;
  static_assert(kEndFill > 2 * 6 * kScreenHeight, "room for a picture of runs past the end of the file");
  std::size_t available() const { return static_cast<std::size_t>(end_ - next_); }
  void consume(std::size_t n) { next_ += n; }

  // Leaves the stream just after the last byte decoded, as reading byte by
  // byte would have (at the end of the file when decoding went past it).
  void put_back() const {
    const long at = block_at_ + (next_ - buffer_);
    if (at >= data_end_at_) return;
    if (direct_) {
      // The stream stands just past the last byte read.
      vemo::platform::move_read_stream(stream_, at - data_end_at_);
      return;
    }
    std::fseek(stream_, at, SEEK_SET);
  }

 private:
  // The header, then the first block of pixel data.
  static constexpr std::size_t kCapacity = kHeaderBytes + kBlockBytes;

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
  bool direct_ = false;  // the whole file was read by read_stream_block
  long block_at_ = 0;  // the file offset of buffer_[0]
  bool ended_ = false;
  uint8_t* next_ = buffer_;
  uint8_t* end_ = buffer_;
  long data_end_at_ = 0;  // the file offset past the last byte read
  static inline uint8_t buffer_[kCapacity + kEndFill + kOverread];
  static inline uint8_t tail_[kPaletteTail];
};

// How many of the 16 bytes from p on come before the first run code (a byte
// of C0h or more): 16 when there is none. Eight bytes at a time.
VEMO_PCX_STEP std::size_t literals_in_16(const uint8_t* p) {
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

// 16 bytes copied as one, through the compilers' vector type (which every
// target has, and which a sanitizer checks in place rather than in a call).
#if defined(__GNUC__) || defined(__clang__)
struct __attribute__((packed, may_alias)) Block16 {
  char bytes __attribute__((vector_size(16)));
};
VEMO_PCX_STEP void copy_16(uint8_t* to, const uint8_t* from) {
  reinterpret_cast<Block16*>(to)->bytes = reinterpret_cast<const Block16*>(from)->bytes;
}
#else
VEMO_PCX_STEP void copy_16(uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 16); }
#endif

// A run of count (at most 63) bytes of a splat's value, stored whole: 32
// bytes, or 64 for a run longer than 32. The caller keeps what fits.
VEMO_PCX_STEP void store_run(uint8_t* at, unsigned count, const uint8_t* value) {
  copy_16(at, value);
  copy_16(at + 16, value);
  if (count > 32) [[unlikely]] {
    copy_16(at + 32, value);
    copy_16(at + 48, value);
  }
}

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
      store_run(at, count, value);
      at += count;
      p += 2;
      if (at >= row_end) [[unlikely]] {
        at = row_end;
        if (row_end == end) break;
        row_end += kScreenWidth;
      }
    } else {
      const std::size_t n = literals_in_16(p);
      copy_16(at, p);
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

#if defined(VEMO_PCX_SSSE3)
// A picture stored at nearly a byte a pixel is made mostly of single
// pixels: literal bytes and runs of one (C1h and a value, the way a value
// of C0h or more is stored). There the decoding goes by the longer runs
// alone, with SSSE3: each stretch of single pixels between two of them is
// packed sixteen bytes at a time (the C1h codes left out) and stored as one,
// so there is no guess to make at every byte whether a run comes.
constexpr std::size_t kDenseBytes = kVisibleBytes * 9 / 10;

// Bit i of word w: byte 64w + i is a run code (a byte of C0h or more that is
// not the value of the run code before it), and a run code other than C1h.
struct CodeMaps {
  static constexpr std::size_t kWords = (kBlockBytes + FileInput::kEndFill + FileInput::kOverread) / 64 + 2;
  uint64_t codes[kWords];
  uint64_t long_runs[kWords];
};
CodeMaps g_maps;

// For each byte mask, the indices of the bytes it keeps, in order (for the
// first eight bytes of sixteen and for the last eight), and how many.
struct PackTable {
  uint8_t low[256][8];
  uint8_t high[256][8];
  uint8_t count[256];
};
constexpr PackTable make_pack_table() {
  PackTable t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int j = 0; j < 8; ++j)
      if (m >> j & 1) {
        t.low[m][k] = static_cast<uint8_t>(j);
        t.high[m][k++] = static_cast<uint8_t>(8 + j);
      }
    t.count[m] = static_cast<uint8_t>(k);
    for (; k < 8; ++k) t.low[m][k] = t.high[m][k] = 0x80;  // a zero byte
  }
  return t;
}
constexpr PackTable kPack = make_pack_table();

using Bytes16 = char __attribute__((vector_size(16)));
VEMO_PCX_STEP Bytes16 load_16(const void* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

__attribute__((target("ssse3"))) void map_codes(const uint8_t* in, std::size_t n) {
  constexpr uint64_t kEven = 0x5555555555555555ULL;
  const Bytes16 top = Bytes16{} + static_cast<char>(0xC0), c1 = Bytes16{} + static_cast<char>(0xC1);
  uint64_t value_first = 0;  // the word's byte 0 is the value of a run code
  for (std::size_t w = 0; w * 64 < n; ++w) {
    uint64_t high = 0, ones = 0;
    for (int k = 0; k < 4; ++k) {
      const Bytes16 v = load_16(in + w * 64 + 16 * k);
      const auto codes = static_cast<Bytes16>((v & top) == top), c1s = static_cast<Bytes16>(v == c1);
      high |= uint64_t{static_cast<uint16_t>(__builtin_ia32_pmovmskb128(codes))} << (16 * k);
      ones |= uint64_t{static_cast<uint16_t>(__builtin_ia32_pmovmskb128(c1s))} << (16 * k);
    }
    // In a row of bytes of C0h or more, the first is a run code, the next its
    // value, and so on: the codes are those an even number of bytes from
    // the row's start.
    high &= ~value_first;
    const uint64_t starts = high & ~(high << 1);
    const uint64_t from_even = high & ~(high + (starts & kEven));
    const uint64_t codes = (from_even & kEven) | (high & ~from_even & ~kEven);
    value_first = codes >> 63;
    g_maps.codes[w] = codes;
    g_maps.long_runs[w] = codes & ~ones;
  }
}

// The 64 bits of a map from bit `at` on (the top ones 0 past the map's
// bytes when at is not a multiple of 8).
VEMO_PCX_STEP uint64_t map_bits(const uint64_t* map, std::size_t at) {
  uint64_t w;
  std::memcpy(&w, reinterpret_cast<const uint8_t*>(map) + (at >> 3), 8);
  return w >> (at & 7);
}

// Packs the bytes of `keep` (bit i for byte i) of the 16 from `from` to
// `at`; returns how many.
__attribute__((target("ssse3"))) VEMO_PCX_STEP unsigned pack_16(const uint8_t* from, unsigned keep, uint8_t* at) {
  const unsigned lo = keep & 0xFF, hi = (keep >> 8) & 0xFF;
  uint8_t order[16];
  std::memcpy(order, kPack.low[lo], 8);
  std::memcpy(order + 8, kPack.high[hi], 8);
  const Bytes16 packed = __builtin_ia32_pshufb128(load_16(from), load_16(order));
  uint8_t bytes[16];
  std::memcpy(bytes, &packed, 16);
  std::memcpy(at, bytes, 8);
  std::memcpy(at + kPack.count[lo], bytes + 8, 8);
  return kPack.count[lo] + kPack.count[hi];
}

// Decodes from `in` (n bytes, all of them in memory) until the picture is
// within a few runs of its end, and returns how many bytes it used: it
// stops just before a run code or a literal byte, where decode_tokens goes
// on.
__attribute__((target("ssse3"))) std::size_t decode_dense(const uint8_t* in, std::size_t n, Picture& picture) {
  map_codes(in, n);
  uint8_t* at = picture.at;
  uint8_t* row_end = picture.row_end;
  // No step passes this and then the end of the picture: 16 single pixels
  // and a run of 63 at most.
  uint8_t* const stop = picture.end - 192;
  std::size_t p = 0;
  for (std::size_t w = 0; w * 64 < n; ++w) {
    for (uint64_t runs = g_maps.long_runs[w]; runs != 0; runs &= runs - 1) {
      const std::size_t code = w * 64 + static_cast<std::size_t>(std::countr_zero(runs));
      // The single pixels before the run, 16 bytes at a time; a piece never
      // ends between a C1h and its value.
      while (code - p > 16) {
        const uint64_t codes = map_bits(g_maps.codes, p);
        const unsigned take = (codes >> 15 & 1) ? 15 : 16;
        at += pack_16(in + p, static_cast<unsigned>(~codes) & ((1u << take) - 1), at);
        p += take;
        while (at >= row_end) row_end += kScreenWidth;
        if (at >= stop) goto done;
      }
      const auto left = static_cast<unsigned>(code - p);
      at += pack_16(in + p, static_cast<unsigned>(~map_bits(g_maps.codes, p)) & ((1u << left) - 1), at);
      if (at >= row_end) [[unlikely]] row_end += kScreenWidth;
      // The run, stored whole and only what fits its row kept.
      const unsigned count = in[code] & 0x3F;
      const uint8_t* value = kSplats.of[in[code + 1]];
      store_run(at, count, value);
      at += count;
      p = code + 2;
      if (at >= row_end) [[unlikely]] {
        at = row_end;
        row_end += kScreenWidth;
      }
      if (at >= stop) [[unlikely]] goto done;
    }
  }
done:
  picture.at = at;
  picture.row_end = row_end;
  return p;
}
#endif

// The 200 rows into `into`, which has room for kSlack bytes past them.
void decode_picture(FileInput& in, uint8_t* into) {
  constexpr std::size_t kLookAhead = 16;
  Picture picture{into, into + kScreenWidth, into + kVisibleBytes};
#if defined(VEMO_PCX_SSSE3)
  if (in.all_in_memory() && in.available() >= kDenseBytes + FileInput::kEndFill && __builtin_cpu_supports("ssse3"))
    in.consume(decode_dense(in.next(), in.available(), picture));
#endif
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
  const int64_t clear_and_pixels = 2 * static_cast<int64_t>(kVisibleBytes);
  const bool whole = screen_room() >= clear_and_pixels;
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
  uint8_t* screen = screen_memory();
  uint8_t hidden[kSlack];
  std::memcpy(hidden, screen + kVisibleBytes, sizeof hidden);
  decode_picture(in, screen);
  std::memcpy(screen + kVisibleBytes, hidden, sizeof hidden);
  screen_charge_writes(clear_and_pixels);
}

void load_picture(std::FILE* stream, uint8_t* into) {
  clear_screen();
  FileInput in(stream);
  if (!size_is_right(in.header())) refuse_picture();
  load_palette(in);
  decode_picture(in, g_picture);
  std::memcpy(into, g_picture, kVisibleBytes);
}
