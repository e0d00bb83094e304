// The five chunk decoders of the FLI player.
//
// Each reads exactly its chunk's data and, where its layout has one, the pad
// byte, so that the stream is left at the next chunk or frame header. The
// player has the chunk's bytes in the reader's buffer before a decoder runs
// and says how far its reading may go (fli_chunk_reading): a decoder stops
// before the first packet (for COLOR, the first byte) that does not lie
// wholly before that point and leaves the stream where it stopped. The
// player may call it again from the start of the data with a later end; it
// then draws only what lies past the point the earlier call reached, so
// that every pixel and colour is written once, in order.
//
// LC and BRUN keep their write position as a 16-bit offset into the Screen
// window: however malformed the data, it wraps inside the window, and writes
// at 64000 and above land in the part that is never shown. The pixels go
// straight into Screen memory and are charged in one step while the budget
// lasts (see ScreenOut), in the same order as single writes would be.
//
// The same loops, without drawing, tell the player how long a chunk's
// layout is (fli_chunk_layout).
//
// Where the processor has masked byte stores (AVX-512 BW and VL), a packet
// of up to 32 pixels is one masked store that writes exactly its pixels;
// elsewhere a packet of up to 16 is one move of sixteen bytes that first
// reads what Screen holds after the packet, which must then wait for the
// packet before it to be stored. Both write the same bytes. The choice is
// made once, at run time.
#include <cstring>
#include <type_traits>

#include "display/vga.h"
#include "formats/fli.h"
#include "formats/fli_reader.h"

// The masked stores go through the compiler's vector types and builtins.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__EMSCRIPTEN__)
#define VEMO_FLI_MASKED_STORES 1
#define VEMO_FLI_MASKED_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,bmi2")))
#endif

FliChunkReading fli_chunk_reading{};

namespace {

// Where a pass writes its pixels: straight into Screen memory while what is
// left of the budget covers the packet, with the count charged in one step
// when the pass stops; a packet that would reach the retrace, or cross the
// end of the window, is charged first and then goes to Screen as a block
// write of its own, which lets the retrace pass where its byte falls. So
// every retrace shows the pixels written before it, as if each had been
// written on its own.
struct ScreenOut {
  uint8_t* screen = screen_memory();
  int64_t room = screen_room();  // plain writes that may still be made
  int64_t taken = room;          // room when the last charge was made
};

inline void charge(const ScreenOut& o) { screen_charge_writes(o.taken - o.room); }

// These take and give the writer by value, so that it stays in registers.
[[gnu::noinline]] ScreenOut put_charged(ScreenOut o, uint16_t offset, const uint8_t* from, uint32_t n) {
  charge(o);
  screen_write_block(offset, from, n);
  return ScreenOut{};
}

[[gnu::noinline]] ScreenOut fill_charged(ScreenOut o, uint16_t offset, uint8_t value, uint32_t n) {
  charge(o);
  screen_fill(offset, n, value);
  return ScreenOut{};
}

// Sixteen bytes at a time. A packet of at most 16 pixels is one move of
// sixteen bytes whose bytes past the packet keep what Screen holds there
// (so nothing there changes); it reads up to 15 bytes past the packet's
// pixels, which the reader's buffer keeps room for.
using Lanes = int8_t __attribute__((vector_size(16)));
inline Lanes load16(const uint8_t* p) {
  Lanes v;
  std::memcpy(&v, p, 16);
  return v;
}
inline void store16(uint8_t* p, Lanes v) { std::memcpy(p, &v, 16); }
// kTake[n]: the first n of 16 bytes set.
struct TakeTable {
  alignas(16) uint8_t rows[17][16];
};
constexpr TakeTable kTake = [] {
  TakeTable t{};
  for (int n = 0; n <= 16; ++n)
    for (int i = 0; i < n; ++i) t.rows[n][i] = 0xFF;
  return t;
}();
inline void blend16(uint8_t* to, Lanes v, uint32_t n) {
  const Lanes take = load16(kTake.rows[n]);
  store16(to, (v & take) | (load16(to) & ~take));
}

#if VEMO_FLI_MASKED_STORES
// The first n (at most 32) of 32 bytes in one masked store that writes
// those bytes alone and reads nothing of Screen.
using Lanes32 = char __attribute__((vector_size(32)));
VEMO_FLI_MASKED_TARGET inline void store32_first(uint8_t* to, Lanes32 v, uint32_t n) {
  const uint32_t take = __builtin_ia32_bzhi_si(~0u, n);
#if defined(__clang__)
  __builtin_ia32_storedquqi256_mask(reinterpret_cast<Lanes32*>(to), v, take);
#else
  __builtin_ia32_storedquqi256_mask(reinterpret_cast<char*>(to), v, take);
#endif
}
// A literal's first n pixels (it reads up to 31 bytes past them, as above),
// or a run's.
VEMO_FLI_MASKED_TARGET inline void put32_masked(uint8_t* to, const uint8_t* from, uint32_t n) {
  Lanes32 v;
  std::memcpy(&v, from, sizeof v);
  store32_first(to, v, n);
}
VEMO_FLI_MASKED_TARGET inline void fill32_masked(uint8_t* to, uint8_t value, uint32_t n) {
  store32_first(to, Lanes32{} + static_cast<char>(value), n);
}
#endif

// Packets that start this close to the end of the window go by the block
// write, which wraps; the moves of sixteen bytes never pass the end.
constexpr uint32_t kLastPlainOffset = 65536 - 128;

// The n pixels of one packet (1 to 128). kChecked: whether the room may
// be too small or the offset too close to the end of the window (else the
// caller knows neither can be).
template <bool kChecked, bool kMasked>
inline void put(ScreenOut& o, uint32_t offset, const uint8_t* from, uint32_t n) {
  if (kChecked && (n >= o.room || offset > kLastPlainOffset)) [[unlikely]]
    return void(o = put_charged(o, static_cast<uint16_t>(offset), from, n));
  o.room -= n;
  uint8_t* to = o.screen + offset;
#if VEMO_FLI_MASKED_STORES
  if constexpr (kMasked)
    if (n <= 32) [[likely]]
      return put32_masked(to, from, n);
#endif
  if (!kMasked && n <= 16) return blend16(to, load16(from), n);
  store16(to, load16(from));
  for (uint32_t i = 16; i + 16 < n; i += 16) store16(to + i, load16(from + i));
  store16(to + n - 16, load16(from + n - 16));
}

template <bool kChecked, bool kMasked>
inline void fill(ScreenOut& o, uint32_t offset, uint8_t value, uint32_t n) {
  if (kChecked && (n >= o.room || offset > kLastPlainOffset)) [[unlikely]]
    return void(o = fill_charged(o, static_cast<uint16_t>(offset), value, n));
  o.room -= n;
  uint8_t* to = o.screen + offset;
#if VEMO_FLI_MASKED_STORES
  if constexpr (kMasked)
    if (n <= 32) [[likely]]
      return fill32_masked(to, value, n);
#endif
  const Lanes v = Lanes{} + static_cast<int8_t>(value);
  if (!kMasked && n <= 16) return blend16(to, v, n);
  store16(to, v);
  for (uint32_t i = 16; i + 16 < n; i += 16) store16(to + i, v);
  store16(to + n - 16, v);
}

// The most bytes one LC or BRUN packet takes: a skip, a size and 127
// literal pixels, or a size and 128.
constexpr long kLongestPacket = 130;
// The furthest one LC packet moves the write position on: a skip of 255
// and 128 pixels.
constexpr uint32_t kFurthestPacket = 255 + 128;

// A pass over one chunk's data from `start`: nothing at or past `end` is
// read, nothing before `draw_from` is drawn.
// A place among an LC chunk's packets: before the count byte of a line, or
// before one of its packets.
constexpr uint32_t kBeforeCount = UINT32_MAX;
struct LcPlace {
  const uint8_t* p;
  uint32_t line;          // the lines before it
  uint32_t packets_left;  // of its line, or kBeforeCount
  uint16_t line_start;    // the Screen offset of its line
  uint16_t position;      // the write position, before the packet's skip
};

struct Pass {
  const uint8_t* start;
  const uint8_t* end;
  const uint8_t* draw_from;
  bool bare_zero = false;
  bool stop_at_zero = false;
  bool resume = false;  // LC: the reading goes on from `place`
  const uint8_t* p = start;  // where the reading stopped
  bool complete = false;
  bool zero_stop = false;
  bool pad_stop = false;
  bool placed = false;  // LC: it stopped at `place`
  LcPlace place{};
};

// Palette packets: a skip over entries, then count entries of red, green and
// blue. The values are 6-bit already and go to the DAC as they stand (the DAC
// keeps their low 6 bits); past entry 255 the DAC goes on at entry 0.
template <bool kDraw>
void color_pass(Pass& s) {
  const uint8_t* p = s.start;
  const uint8_t* const end = s.end;
  if (end - p < 2) return;
  uint32_t packets = static_cast<uint32_t>(p[0] | p[1] << 8);
  p += 2;
  uint32_t index = 0;
  uint32_t last_count = 0;
  for (uint32_t k = 0; k < packets; ++k) {
    if (end - p < 2) return void(s.p = end - p == 1 ? p + 1 : p);
    index += p[0];
    uint32_t count = p[1] ? p[1] : 256;
    p += 2;
    if (kDraw && p > s.draw_from) dac_write_index(static_cast<uint8_t>(index));
    for (uint32_t i = 0; i < count * 3; ++i, ++p) {
      if (p == end) return void(s.p = p);
      if (kDraw && p >= s.draw_from) dac_write_data(*p);
    }
    index += count;
    last_count = count;
  }
  // Only the last packet's count decides the pad byte, not the length of
  // the data (a count of 0 stands for 256, so it is even).
  if (packets > 0 && (last_count & 1)) {
    if (p == end) return void((s.p = p, s.pad_stop = true));
    ++p;
  }
  s.p = p;
  s.complete = true;
}

// Delta lines: from a first line down, packets of a skip and a signed size;
// a positive size brings that many pixels, a size of 0 or less one pixel
// repeated (a size of 0 brings its byte and writes nothing, unless the
// player reads the chunk with bare zero packets). Each line starts 320
// bytes after the start of the line before, wherever that line's packets
// ended.
// What a pass does with the packets it reads.
enum class Drawing {
  none,     // nothing: the layout is walked
  all,      // every packet is drawn
  onwards,  // the packets from draw_from on are drawn
};

// The bytes an LC packet takes by its size byte, where packets of size 0
// take a data byte and where they do not.
struct PacketBytes {
  uint8_t of[2][256];
};
constexpr PacketBytes kPacketBytes = [] {
  PacketBytes t{};
  for (int bare = 0; bare < 2; ++bare)
    for (int size = -128; size < 128; ++size)
      t.of[bare][static_cast<uint8_t>(size)] = static_cast<uint8_t>(size > 0 ? 2 + size : size < 0 ? 3 : 3 - bare);
  return t;
}();

// One line's packets. kChecked: whether a packet may reach the end of the
// data, use the room up or come close to the end of the window; the caller
// leaves the checks out where the line cannot (its packets take at most
// kLongestPacket bytes, write at most 128 pixels each and move the write
// position on by at most kFurthestPacket). False when it stops (at the end of the data, or before
// a packet of size 0 that it is to stop at); `left` is then the packets
// left, the one it stopped before included, and `position` where it was.
template <Drawing kDrawing, bool kChecked, bool kMasked>
inline bool lc_line(Pass& s, const uint8_t*& at, uint16_t& position, uint32_t packets, ScreenOut& out,
                    uint32_t& left) {
  // A line without the checks never comes near the end of the window, so
  // its write position needs no wrapping there.
  using Offset = std::conditional_t<kChecked, uint16_t, uint32_t>;
  Offset to = position;
  const uint8_t* p = at;
  const uint8_t* const end = s.end;
  if constexpr (kDrawing == Drawing::none && !kChecked) {
    // A walk of the layout has no use for the write position and, stopping
    // at no packet, only moves on from packet to packet, by a table and
    // without a branch: a layout read out of step (which a walk may run
    // through for many times the chunk's length) has sizes no branch foretells.
    if (!s.stop_at_zero) {
      const uint8_t* const bytes = kPacketBytes.of[s.bare_zero];
      for (uint32_t k = 0; k < packets; ++k) p += bytes[p[1]];
      at = p;
      return true;
    }
  }
  for (uint32_t k = 0; k < packets; ++k) {
    if (kChecked) {
      // The packet must lie wholly before the end.
      const long bytes = end - p;
      if (bytes < kLongestPacket) {
        const auto size = static_cast<int8_t>(bytes < 2 ? 0 : p[1]);
        if (bytes < 2 || bytes < 2 + (size > 0 ? size : size < 0 || !(s.bare_zero || s.stop_at_zero))) {
          position = static_cast<uint16_t>(to);
          return at = p, left = packets - k, false;
        }
      }
    }
    const auto size = static_cast<int8_t>(p[1]);
    const bool draw = kDrawing == Drawing::all || (kDrawing == Drawing::onwards && p >= s.draw_from);
    if (size > 0) {
      const auto n = static_cast<uint32_t>(size);
      to = static_cast<Offset>(to + p[0]);
      if (draw) put<kChecked, kMasked>(out, to, p + 2, n);
      to = static_cast<Offset>(to + n);
      p += 2 + n;
    } else if (size < 0) [[likely]] {
      const auto n = static_cast<uint32_t>(-size);
      to = static_cast<Offset>(to + p[0]);
      if (draw) fill<kChecked, kMasked>(out, to, p[2], n);
      to = static_cast<Offset>(to + n);
      p += 3;
    } else {
      if (!s.bare_zero && s.stop_at_zero) {
        s.zero_stop = true;
        position = static_cast<uint16_t>(to);
        return at = p, left = packets - k, false;
      }
      to = static_cast<Offset>(to + p[0]);
      p += s.bare_zero ? 2 : 3;
    }
  }
  position = static_cast<uint16_t>(to);
  at = p;
  return true;
}

// A stop at a place records it (s.placed), so that a later pass over the
// same chunk can go on from there (s.resume) instead of reading the
// packets before it again.
template <Drawing kDrawing, bool kMasked>
void lc_pass(Pass& s) {
  const uint8_t* p = s.start;
  const uint8_t* const end = s.end;
  ScreenOut out;
  uint32_t lines = 0;
  uint32_t line = 0;
  uint32_t left = kBeforeCount;
  uint16_t line_start = 0;
  uint16_t position = 0;
  if (end - p < 4) {
    s.p = p;
    return;
  }
  line_start = static_cast<uint16_t>((p[0] | p[1] << 8) * 320);
  lines = static_cast<uint32_t>(p[2] | p[3] << 8);
  p += 4;
  if (s.resume) {
    p = s.place.p;
    line = s.place.line;
    left = s.place.packets_left;
    line_start = s.place.line_start;
    position = s.place.position;
  }
  for (; line < lines; ++line) {
    if (left == kBeforeCount) {
      if (p == end) goto stopped;
      left = *p++;
      position = line_start;
    }
    const bool room = kDrawing == Drawing::none ||
                      (out.room > static_cast<int64_t>(left) * 128 && position + left * kFurthestPacket <= kLastPlainOffset);
    const bool whole = end - p > static_cast<long>(left) * kLongestPacket && room;
    if (!(whole ? lc_line<kDrawing, false, kMasked>(s, p, position, left, out, left)
                : lc_line<kDrawing, true, kMasked>(s, p, position, left, out, left)))
      goto stopped;
    left = kBeforeCount;
    line_start = static_cast<uint16_t>(line_start + 320);
  }
  // The pad goes by every byte read since the chunk header.
  if ((p - s.start) & 1) {
    if (p == end) {
      s.pad_stop = true;
      goto stopped;
    }
    ++p;
  }
  s.complete = true;
  charge(out);
  s.p = p;
  return;
stopped:
  charge(out);
  s.p = p;
  s.placed = true;
  s.place = LcPlace{p, line, left, line_start, position};
}

// One line's packets; kChecked as for lc_line (a BRUN packet takes at most
// 129 bytes and moves the write position on by at most 128). False when it
// stops at the end of the data.
template <Drawing kDrawing, bool kChecked, bool kMasked>
inline bool brun_line(Pass& s, const uint8_t*& at, uint16_t& position, uint32_t packets, ScreenOut& out) {
  const uint8_t* p = at;
  const uint8_t* const end = s.end;
  for (uint32_t k = 0; k < packets; ++k) {
    if (kChecked) {
      const long left = end - p;
      const auto size = static_cast<int8_t>(left > 0 ? *p : 0);
      if (left < kLongestPacket && left < 1 + (size > 0 ? 1 : -size)) return at = p, false;
    }
    const auto size = static_cast<int8_t>(*p);
    const bool draw = kDrawing == Drawing::all || (kDrawing == Drawing::onwards && p >= s.draw_from);
    if (size > 0) {
      if (draw) fill<kChecked, kMasked>(out, position, p[1], static_cast<uint32_t>(size));
      position = static_cast<uint16_t>(position + size);
      p += 2;
    } else {
      const auto n = static_cast<uint32_t>(-size);
      if (draw && n) put<kChecked, kMasked>(out, position, p + 1, n);
      position = static_cast<uint16_t>(position + n);
      p += 1 + n;
    }
  }
  at = p;
  return true;
}

// A whole picture in 200 lines of runs: a positive size is one pixel
// repeated, a size of 0 or less brings that many pixels (the opposite of
// LC). The lines are not realigned: a line that yields fewer or more than
// 320 pixels moves every line after it.
template <Drawing kDrawing, bool kMasked>
void brun_pass(Pass& s) {
  const uint8_t* p = s.start;
  const uint8_t* const end = s.end;
  ScreenOut out;
  uint16_t position = 0;
  for (int line = 0; line < kScreenHeight; ++line) {
    if (p == end) goto stopped;
    const uint32_t packets = *p++;
    const bool room = kDrawing == Drawing::none || (out.room > static_cast<int64_t>(packets) * 128 &&
                                                    position + packets * 128 <= kLastPlainOffset);
    const bool whole = end - p > static_cast<long>(packets) * kLongestPacket && room;
    if (!(whole ? brun_line<kDrawing, false, kMasked>(s, p, position, packets, out)
                : brun_line<kDrawing, true, kMasked>(s, p, position, packets, out)))
      goto stopped;
  }
  if ((p - s.start) & 1) {
    if (p == end) {
      s.pad_stop = true;
      goto stopped;
    }
    ++p;
  }
  s.complete = true;
stopped:
  charge(out);
  s.p = p;
}

// The passes that draw, with the masked stores, each compiled whole for the
// processors that have them.
#if VEMO_FLI_MASKED_STORES
template <Drawing kDrawing>
[[gnu::flatten]] VEMO_FLI_MASKED_TARGET void lc_pass_masked(Pass& s) {
  lc_pass<kDrawing, true>(s);
}
template <Drawing kDrawing>
[[gnu::flatten]] VEMO_FLI_MASKED_TARGET void brun_pass_masked(Pass& s) {
  brun_pass<kDrawing, true>(s);
}
bool processor_has_masked_stores() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2");
}
#else
template <Drawing kDrawing>
void lc_pass_masked(Pass& s) {
  lc_pass<kDrawing, false>(s);
}
template <Drawing kDrawing>
void brun_pass_masked(Pass& s) {
  brun_pass<kDrawing, false>(s);
}
bool processor_has_masked_stores() { return false; }
#endif

const bool masked_stores_available = processor_has_masked_stores();
bool masked_stores = masked_stores_available;

// The chunk's data as the player has it, for one decoder call.
Pass chunk_pass() {
  const FliChunkReading& r = fli_chunk_reading;
  const uint8_t* start = fli_input.buffer + fli_input.next;
  uint64_t at = fli_read_offset();
  uint64_t available = fli_input.filled - fli_input.next;
  uint64_t n = r.end > at ? r.end - at : 0;
  uint64_t from = r.draw_from > at ? r.draw_from - at : 0;
  Pass s{start, start + (n < available ? n : available), start + from};
  s.bare_zero = r.bare_zero;
  s.stop_at_zero = r.stop_at_zero;
  return s;
}

void done(const Pass& s) {
  fli_input.next = static_cast<uint32_t>(s.p - fli_input.buffer);
  fli_chunk_reading.complete = s.complete;
  fli_chunk_reading.zero_stop = s.zero_stop;
  fli_chunk_reading.pad_stop = s.pad_stop;
}

// Where the last LC decoder call stopped short of its chunk's end, for the
// calls and walks over the same chunk after it. The packets before the
// place read the same in a pass of other rules only where none of them has
// size 0, which a pass that stops before such a packet makes sure of.
struct LcStop {
  uint64_t data = UINT64_MAX;  // file offset of the chunk's data; UINT64_MAX: none
  uint64_t at = 0;             // file offset of the place
  LcPlace place{};             // its p unused
  bool bare_zero = false;      // the rules it was read by
  bool stop_at_zero = false;
  bool zero_free = false;      // no packet before it has size 0
};
LcStop lc_stop;

// Whether a pass of these rules, over the chunk whose data is at `data`,
// reading no byte at or past `end`, can go on from the last stop.
bool can_resume(uint64_t data, uint64_t end, bool bare_zero, bool stop_at_zero) {
  const LcStop& t = lc_stop;
  return t.data == data && data != UINT64_MAX && t.at <= end &&
         (t.zero_free || (t.bare_zero == bare_zero && t.stop_at_zero == stop_at_zero));
}

}  // namespace

bool fli_masked_stores_available() { return masked_stores_available; }
void fli_use_masked_stores(bool use) { masked_stores = use && masked_stores_available; }

FliLayout fli_chunk_layout(uint16_t type, const uint8_t* data, uint32_t available, bool bare_zero, uint64_t offset) {
  Pass s{data, data + available, data};
  s.bare_zero = bare_zero;
  if (type == 12 && can_resume(offset, offset + available, bare_zero, false)) {
    s.resume = true;
    s.place = lc_stop.place;
    s.place.p = data + (lc_stop.at - offset);
  }
  switch (type) {
    case 11: color_pass<false>(s); break;
    case 12: lc_pass<Drawing::none, false>(s); break;
    case 15: brun_pass<Drawing::none, false>(s); break;
    case 16:
      s.complete = available >= kVisibleBytes;
      s.p = data + (s.complete ? kVisibleBytes : available);
      break;
    default: s.complete = true; break;  // BLACK has no data
  }
  return FliLayout{static_cast<uint32_t>(s.p - data), s.complete};
}

void decode_color_chunk() {
  Pass s = chunk_pass();
  color_pass<true>(s);
  done(s);
}

// A call that is to draw from where the last one stopped goes on from
// there.
void decode_lc_chunk() {
  Pass s = chunk_pass();
  const uint64_t data = fli_read_offset();
  const uint64_t draw_from = data + static_cast<uint64_t>(s.draw_from - s.start);
  const bool resume = can_resume(data, data + static_cast<uint64_t>(s.end - s.start), s.bare_zero, s.stop_at_zero) &&
                      lc_stop.at <= draw_from;
  if (resume) {
    s.resume = true;
    s.place = lc_stop.place;
    s.place.p = s.start + (lc_stop.at - data);
  }
  const bool all = s.draw_from == (resume ? s.place.p : s.start);
  if (masked_stores) all ? lc_pass_masked<Drawing::all>(s) : lc_pass_masked<Drawing::onwards>(s);
  else all ? lc_pass<Drawing::all, false>(s) : lc_pass<Drawing::onwards, false>(s);
  if (s.placed) {
    const bool zero_free = s.stop_at_zero && !s.bare_zero && (!resume || lc_stop.zero_free);
    lc_stop = LcStop{data, data + static_cast<uint64_t>(s.p - s.start), s.place, s.bare_zero, s.stop_at_zero, zero_free};
  } else {
    lc_stop.data = UINT64_MAX;
  }
  done(s);
}

// Nothing is read: the visible picture becomes 0.
void decode_black_chunk() {
  clear_screen();
  fli_chunk_reading.complete = true;
  fli_chunk_reading.zero_stop = false;
  fli_chunk_reading.pad_stop = false;
}

void decode_brun_chunk() {
  Pass s = chunk_pass();
  const bool all = s.draw_from == s.start;
  if (masked_stores) all ? brun_pass_masked<Drawing::all>(s) : brun_pass_masked<Drawing::onwards>(s);
  else all ? brun_pass<Drawing::all, false>(s) : brun_pass<Drawing::onwards, false>(s);
  done(s);
}

// The whole visible picture, uncompressed, in one block read; no pad byte.
// Where the player stops the reading earlier, only the bytes before that
// point are read.
void decode_copy_chunk() {
  uint64_t at = fli_read_offset();
  uint64_t stop = fli_chunk_reading.end;
  uint32_t count = kVisibleBytes;
  if (stop < at + count) count = stop > at ? static_cast<uint32_t>(stop - at) : 0;
  fli_read_to_screen(count);
  fli_chunk_reading.complete = count == kVisibleBytes;
  fli_chunk_reading.zero_stop = false;
  fli_chunk_reading.pad_stop = false;
}
