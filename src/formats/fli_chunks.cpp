// The five chunk decoders of the FLI player, one short pass a chunk type,
// in the order of the chunk's layout.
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
// at 64000 and above land in the part that is never shown. A packet's pixels
// go to Screen as one run or one span of literals through the display
// model's ScreenWriter, which charges them by the cost rule as the single
// writes would be; a skip only moves the position.
//
// The same passes, without drawing, tell the player how long a chunk's
// layout is (fli_chunk_layout).
#include "display/vga.h"
#include "formats/fli.h"
#include "formats/fli_reader.h"

FliChunkReading fli_chunk_reading{};

namespace {

// The most bytes one LC or BRUN packet takes: a skip, a size and 127
// literal pixels, or a size and 128.
constexpr long kLongestPacket = 130;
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

// A pass over one chunk's data from `start`: nothing at or past `end` is
// read, nothing before `draw_from` is drawn. The first fields are the rules
// the pass reads by, the last what it found.
struct Pass {
  const uint8_t* start;
  const uint8_t* end;
  const uint8_t* draw_from;
  bool size0_without_byte = false;   // LC: a packet of size 0 carries no data byte
  bool stop_before_size0 = false;    // LC: stop before a packet of size 0
  bool resume = false;               // LC: the reading goes on from `place`
  const uint8_t* p = start;          // where the reading stopped
  bool complete = false;             // the whole layout was read, pad byte included
  bool stopped_before_size0 = false;
  bool stopped_before_pad = false;   // all but the pad byte was read
  bool stopped_at_place = false;     // LC: it stopped short, at `place`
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
    if (p == end) return void((s.p = p, s.stopped_before_pad = true));
    ++p;
  }
  s.p = p;
  s.complete = true;
}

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

// One line of delta packets: each a skip and a signed size; a positive size
// brings that many pixels, a negative one one pixel repeated; a size of 0
// brings its byte and writes nothing (unless the player reads the chunk
// with packets of size 0 that carry no byte). False when it stops, at the
// end of the data or before a packet of size 0 that it is to stop at;
// `left` is then the packets left, the one it stopped before included, and
// `position` where it was.
template <Drawing kDrawing>
[[gnu::always_inline]] inline bool lc_line(Pass& s, const uint8_t*& at, uint16_t& position, uint32_t packets,
                                           uint32_t& left, ScreenWriter* out) {
  const uint8_t* p = at;
  const uint8_t* const end = s.end;
  if constexpr (kDrawing == Drawing::none) {
    // A walk of the layout that stops at no packet only moves on from packet
    // to packet, by a table and without a branch, where the whole line is
    // sure to lie before the end: a layout read out of step (which a walk
    // may run through for many times the chunk's length) has sizes no branch
    // foretells.
    if (!s.stop_before_size0 && end - p > static_cast<long>(packets) * kLongestPacket) {
      const uint8_t* const bytes = kPacketBytes.of[s.size0_without_byte];
      for (uint32_t k = 0; k < packets; ++k) p += bytes[p[1]];
      at = p;
      return true;
    }
  }
  uint16_t to = position;
  for (uint32_t k = 0; k < packets; ++k) {
    // The packet must lie wholly before the end.
    const long bytes = end - p;
    const auto size = static_cast<int8_t>(bytes < 2 ? 0 : p[1]);
    const long data = size > 0 ? size : size < 0 || !(s.size0_without_byte || s.stop_before_size0);
    if (bytes < 2 + data) {
      position = to;
      return at = p, left = packets - k, false;
    }
    const bool draw = kDrawing == Drawing::all || (kDrawing == Drawing::onwards && p >= s.draw_from);
    if (size > 0) {
      const auto n = static_cast<uint32_t>(size);
      to = static_cast<uint16_t>(to + p[0]);
      if (draw) out->literals(to, p + 2, n);
      to = static_cast<uint16_t>(to + n);
      p += 2 + n;
    } else if (size < 0) {
      const auto n = static_cast<uint32_t>(-size);
      to = static_cast<uint16_t>(to + p[0]);
      if (draw) out->run(to, n, p[2]);
      to = static_cast<uint16_t>(to + n);
      p += 3;
    } else {
      if (!s.size0_without_byte && s.stop_before_size0) {
        s.stopped_before_size0 = true;
        position = to;
        return at = p, left = packets - k, false;
      }
      to = static_cast<uint16_t>(to + p[0]);
      p += s.size0_without_byte ? 2 : 3;
    }
  }
  position = to;
  at = p;
  return true;
}

// Delta lines, from a first line down. Each line starts 320 bytes after the
// start of the line before, wherever that line's packets ended. A stop
// records its place (s.stopped_at_place), so that a later pass over the same
// chunk can go on from there (s.resume) instead of reading the packets
// before it again.
template <Drawing kDrawing>
void lc_pass(Pass& s) {
  ScreenWriter writer;
  ScreenWriter* const out = kDrawing == Drawing::none ? nullptr : &writer;
  const uint8_t* p = s.start;
  const uint8_t* const end = s.end;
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
    if (!lc_line<kDrawing>(s, p, position, left, left, out)) goto stopped;
    left = kBeforeCount;
    line_start = static_cast<uint16_t>(line_start + 320);
  }
  // The pad goes by every byte read since the chunk header.
  if ((p - s.start) & 1) {
    if (p == end) {
      s.stopped_before_pad = true;
      goto stopped;
    }
    ++p;
  }
  s.complete = true;
  s.p = p;
  return;
stopped:
  s.p = p;
  s.stopped_at_place = true;
  s.place = LcPlace{p, line, left, line_start, position};
}

// One line of run packets: a positive size is one pixel repeated, a size of
// 0 or less brings that many pixels (the opposite of LC). False when it
// stops at the end of the data.
template <Drawing kDrawing>
[[gnu::always_inline]] inline bool brun_line(Pass& s, const uint8_t*& at, uint16_t& position, uint32_t packets,
                                             ScreenWriter* out) {
  const uint8_t* p = at;
  const uint8_t* const end = s.end;
  for (uint32_t k = 0; k < packets; ++k) {
    const long left = end - p;
    const auto size = static_cast<int8_t>(left > 0 ? *p : 0);
    if (left < 1 + (size > 0 ? 1 : -size)) return at = p, false;
    const bool draw = kDrawing == Drawing::all || (kDrawing == Drawing::onwards && p >= s.draw_from);
    if (size > 0) {
      if (draw) out->run(position, static_cast<uint32_t>(size), p[1]);
      position = static_cast<uint16_t>(position + size);
      p += 2;
    } else {
      const auto n = static_cast<uint32_t>(-size);
      if (draw && n) out->literals(position, p + 1, n);
      position = static_cast<uint16_t>(position + n);
      p += 1 + n;
    }
  }
  at = p;
  return true;
}

// A whole picture in 200 lines of runs. The lines are not realigned: a line
// that yields fewer or more than 320 pixels moves every line after it.
template <Drawing kDrawing>
void brun_pass(Pass& s) {
  ScreenWriter writer;
  ScreenWriter* const out = kDrawing == Drawing::none ? nullptr : &writer;
  const uint8_t* p = s.start;
  const uint8_t* const end = s.end;
  uint16_t position = 0;
  for (int line = 0; line < kScreenHeight; ++line) {
    if (p == end) goto stopped;
    const uint32_t packets = *p++;
    if (!brun_line<kDrawing>(s, p, position, packets, out)) goto stopped;
  }
  if ((p - s.start) & 1) {
    if (p == end) {
      s.stopped_before_pad = true;
      goto stopped;
    }
    ++p;
  }
  s.complete = true;
stopped:
  s.p = p;
}

// The chunk's data as the player has it, for one decoder call.
Pass chunk_pass() {
  const FliChunkReading& r = fli_chunk_reading;
  const uint8_t* start = fli_input.buffer + fli_input.next;
  uint64_t at = fli_read_offset();
  uint64_t available = fli_input.filled - fli_input.next;
  uint64_t n = r.end > at ? r.end - at : 0;
  uint64_t from = r.draw_from > at ? r.draw_from - at : 0;
  Pass s{start, start + (n < available ? n : available), start + from};
  s.size0_without_byte = r.size0_without_byte;
  s.stop_before_size0 = r.stop_before_size0;
  return s;
}

void done(const Pass& s) {
  fli_input.next = static_cast<uint32_t>(s.p - fli_input.buffer);
  fli_chunk_reading.complete = s.complete;
  fli_chunk_reading.stopped_before_size0 = s.stopped_before_size0;
  fli_chunk_reading.stopped_before_pad = s.stopped_before_pad;
}

// Where the last LC decoder call stopped short of its chunk's end, for the
// calls and walks over the same chunk after it. The packets before the
// place read the same in a pass of other rules only where none of them has
// size 0, which a pass that stops before such a packet makes sure of.
struct LcStop {
  uint64_t data = UINT64_MAX;  // file offset of the chunk's data; UINT64_MAX: none
  uint64_t at = 0;             // file offset of the place
  LcPlace place{};             // its p unused
  bool size0_without_byte = false;  // the rules it was read by
  bool stop_before_size0 = false;
  bool size0_free = false;     // no packet before it has size 0
};
LcStop lc_stop;

// Whether a pass of these rules, over the chunk whose data is at `data`,
// reading no byte at or past `end`, can go on from the last stop.
bool can_resume(uint64_t data, uint64_t end, bool size0_without_byte, bool stop_before_size0) {
  const LcStop& t = lc_stop;
  return t.data == data && data != UINT64_MAX && t.at <= end &&
         (t.size0_free || (t.size0_without_byte == size0_without_byte && t.stop_before_size0 == stop_before_size0));
}

}  // namespace

FliLayout fli_chunk_layout(uint16_t type, const uint8_t* data, uint32_t available, bool size0_without_byte,
                           uint64_t offset) {
  Pass s{data, data + available, data};
  s.size0_without_byte = size0_without_byte;
  if (type == 12 && can_resume(offset, offset + available, size0_without_byte, false)) {
    s.resume = true;
    s.place = lc_stop.place;
    s.place.p = data + (lc_stop.at - offset);
  }
  switch (type) {
    case 11: color_pass<false>(s); break;
    case 12: lc_pass<Drawing::none>(s); break;
    case 15: brun_pass<Drawing::none>(s); break;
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
  const bool resume =
      can_resume(data, data + static_cast<uint64_t>(s.end - s.start), s.size0_without_byte, s.stop_before_size0) &&
      lc_stop.at <= draw_from;
  if (resume) {
    s.resume = true;
    s.place = lc_stop.place;
    s.place.p = s.start + (lc_stop.at - data);
  }
  const bool all = s.draw_from == (resume ? s.place.p : s.start);
  all ? lc_pass<Drawing::all>(s) : lc_pass<Drawing::onwards>(s);
  if (s.stopped_at_place) {
    const bool size0_free = s.stop_before_size0 && !s.size0_without_byte && (!resume || lc_stop.size0_free);
    lc_stop = LcStop{data, data + static_cast<uint64_t>(s.p - s.start), s.place, s.size0_without_byte,
                     s.stop_before_size0, size0_free};
  } else {
    lc_stop.data = UINT64_MAX;
  }
  done(s);
}

// Nothing is read: the visible picture becomes 0.
void decode_black_chunk() {
  clear_screen();
  fli_chunk_reading.complete = true;
  fli_chunk_reading.stopped_before_size0 = false;
  fli_chunk_reading.stopped_before_pad = false;
}

void decode_brun_chunk() {
  Pass s = chunk_pass();
  s.draw_from == s.start ? brun_pass<Drawing::all>(s) : brun_pass<Drawing::onwards>(s);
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
  fli_chunk_reading.stopped_before_size0 = false;
  fli_chunk_reading.stopped_before_pad = false;
}
