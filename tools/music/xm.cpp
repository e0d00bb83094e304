/*
 * Serialises a module in memory into the bytes of an XM file. write_xm checks the module's overall
 * limits, then appends the header, the patterns and the instruments in that fixed order to one
 * growing buffer. Patterns and instruments check their own limits as they are written. A broken
 * limit throws std::invalid_argument, so a caller gets a whole file or none.
 */
#include "music/xm.h"

#include <algorithm>
#include <stdexcept>

namespace vemo::music {
namespace {

class Out {
 public:
  // Keeps only the low 8 bits, which lets the wider writers pass shifted values unmasked. They
  // build on it low byte first: u16(0x0104) appends 04 01.
  void u8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) {
    u8(v);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v);
    u16(v >> 16);
  }
  // A fixed-size text field, padded with `pad` (XM pads names with blanks or zeros).
  void text(const std::string& s, size_t size, char pad = '\0') {
    for (size_t i = 0; i < size; ++i) u8(static_cast<uint8_t>(i < s.size() ? s[i] : pad));
  }
  void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
  // Overwrites two bytes that were appended earlier, so the buffer must already reach at + 1.
  void patch_u16(size_t at, uint32_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  std::vector<uint8_t> bytes;
};

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

void write_pattern(Out& out, const XmPattern& p, int channels) {
  require(p.rows >= 1 && p.rows <= 256, "a pattern has 1 to 256 rows");
  // Cells are stored in one run without row marks, so a count that differs from rows x channels
  // would shift what follows for a reader.
  require(p.cells.size() == static_cast<size_t>(p.rows * channels), "pattern cells do not match rows x channels");
  out.u32(9);  // header length
  out.u8(0);   // packing type
  out.u16(static_cast<uint32_t>(p.rows));
  // The packed size is known only after the cells are written. Its place is kept as an index,
  // since the buffer may move in memory as it grows.
  size_t size_at = out.bytes.size();
  out.u16(0);
  size_t start = out.bytes.size();
  // Packed cells: a flag byte (high bit set) says which of the five fields follow.
  for (const XmCell& c : p.cells) {
    // A cell with note 49 and instrument 2 becomes 83 31 02, and an empty cell is the single byte
    // 80.
    uint8_t flags = 0x80;
    if (c.note) flags |= 1;
    if (c.instrument) flags |= 2;
    if (c.volume) flags |= 4;
    if (c.effect) flags |= 8;
    if (c.param) flags |= 16;
    // A full cell drops the flag byte and takes 5 bytes instead of 6. A reader tells the two forms
    // apart by the high bit of the first byte, so a note must stay below 0x80.
    if (flags == 0x9f) {
      out.u8(c.note);  // all five: stored unpacked
    } else {
      out.u8(flags);
      if (c.note) out.u8(c.note);
    }
    if (c.instrument) out.u8(c.instrument);
    if (c.volume) out.u8(c.volume);
    if (c.effect) out.u8(c.effect);
    if (c.param) out.u8(c.param);
  }
  size_t size = out.bytes.size() - start;
  require(size <= 0xffff, "a pattern packs into more than 65535 bytes");
  out.patch_u16(size_at, static_cast<uint32_t>(size));
}

void write_envelope_points(Out& out, const XmEnvelope& e) {
  require(e.points.size() <= 12, "an envelope has at most 12 points");
  // The table has a fixed size of 12 points, 48 bytes, with unused places zero. The real number of
  // points is written separately by write_instrument.
  for (size_t i = 0; i < 12; ++i) {
    out.u16(i < e.points.size() ? e.points[i].first : 0);
    out.u16(i < e.points.size() ? e.points[i].second : 0);
  }
}

void write_instrument(Out& out, const XmInstrument& in) {
  const XmSample& s = in.sample;
  const XmEnvelope& env = in.volume_envelope;
  // The size covers everything from this field through the 22 reserved bytes, so it must change if
  // a field in between does.
  out.u32(263);  // instrument header size, as FastTracker 2 writes it
  out.text(in.name, 22);
  out.u8(0);  // type
  out.u16(1);  // one sample
  out.u32(40);  // sample header size
  out.zeros(96);  // every note plays sample 0
  write_envelope_points(out, env);
  write_envelope_points(out, XmEnvelope{});  // panning envelope: none
  out.u8(static_cast<uint32_t>(env.points.size()));
  out.u8(0);
  // A negative sustain or loop index means there is none. It is stored as 0, and the type bits
  // below tell that apart from a real point 0.
  out.u8(static_cast<uint32_t>(std::max(env.sustain, 0)));
  out.u8(static_cast<uint32_t>(std::max(env.loop_start, 0)));
  out.u8(static_cast<uint32_t>(std::max(env.loop_end, 0)));
  out.zeros(3);  // panning sustain, loop start, loop end
  // Bit 0 turns the envelope on, bit 1 the sustain point, bit 2 the loop: points with a sustain
  // but no loop give 3. A loop needs both of its ends.
  uint8_t type = 0;
  if (!env.points.empty()) type |= 1;
  if (env.sustain >= 0) type |= 2;
  if (env.loop_start >= 0 && env.loop_end >= 0) type |= 4;
  out.u8(type);
  out.u8(0);  // panning envelope type
  out.u8(in.vibrato_type);
  out.u8(in.vibrato_sweep);
  out.u8(in.vibrato_depth);
  out.u8(in.vibrato_rate);
  out.u16(in.fadeout);
  out.zeros(22);  // reserved

  // The sample header: lengths in bytes, 16-bit data flagged in bit 4.
  require(s.loop == XmLoop::None || (s.loop_length > 0 && s.loop_start + s.loop_length <= s.data.size()),
          "a sample loop lies outside the sample");
  // Lengths and loop positions count 16-bit samples in memory but bytes in the file, hence the
  // doubling.
  out.u32(static_cast<uint32_t>(s.data.size() * 2));
  out.u32(s.loop == XmLoop::None ? 0 : s.loop_start * 2);
  out.u32(s.loop == XmLoop::None ? 0 : s.loop_length * 2);
  out.u8(std::min<uint32_t>(s.volume, 64));
  out.u8(static_cast<uint8_t>(s.finetune));
  out.u8(static_cast<uint32_t>(s.loop) | 0x10);
  out.u8(s.panning);
  out.u8(static_cast<uint8_t>(s.relative_note));
  out.u8(0);
  out.text(s.name, 22);
  // Sample data as differences from the previous sample.
  int16_t previous = 0;
  // Differences wrap at 16 bits, and a reader's sums wrap back the same way. The samples 100, 300,
  // -32768 are stored as 100, 200 and 0x7ed4, since -33068 + 65536 = 32468.
  for (int16_t v : s.data) {
    out.u16(static_cast<uint16_t>(static_cast<uint16_t>(v) - static_cast<uint16_t>(previous)));
    previous = v;
  }
}

}  // namespace

std::vector<uint8_t> write_xm(const XmModule& m) {
  // The limits are checked before any output. The order must be known to be non-empty before the
  // restart test, and since its entries must name existing patterns, a module without patterns is
  // rejected too.
  require(m.channels >= 2 && m.channels <= 32 && m.channels % 2 == 0, "XM has an even number of channels, 2 to 32");
  require(!m.order.empty() && m.order.size() <= 256, "the order has 1 to 256 entries");
  require(m.patterns.size() <= 256, "XM holds at most 256 patterns");
  require(m.instruments.size() <= 128, "XM holds at most 128 instruments");
  require(m.restart >= 0 && m.restart < static_cast<int>(m.order.size()), "the restart position lies outside the order");
  require(m.speed >= 1 && m.speed <= 31 && m.bpm >= 32 && m.bpm <= 255, "speed 1-31 and 32-255 beats a minute");
  for (uint8_t p : m.order) require(p < m.patterns.size(), "the order names a pattern that does not exist");

  Out out;
  out.text("Extended Module: ", 17);
  out.text(m.name, 20);
  out.u8(0x1a);
  out.text("vemo", 20, ' ');
  out.u16(0x0104);
  out.u32(276);  // header size, counted from this field: 20 bytes + the order table
  out.u16(static_cast<uint32_t>(m.order.size()));
  out.u16(static_cast<uint32_t>(m.restart));
  out.u16(static_cast<uint32_t>(m.channels));
  out.u16(static_cast<uint32_t>(m.patterns.size()));
  out.u16(static_cast<uint32_t>(m.instruments.size()));
  out.u16(1);  // linear frequency table
  out.u16(static_cast<uint32_t>(m.speed));
  out.u16(static_cast<uint32_t>(m.bpm));
  // The order table is always 256 bytes. The length written above tells how many entries count, so
  // the zeros after them are not played as pattern 0.
  for (size_t i = 0; i < 256; ++i) out.u8(i < m.order.size() ? m.order[i] : 0);
  for (const XmPattern& p : m.patterns) write_pattern(out, p, m.channels);
  for (const XmInstrument& in : m.instruments) write_instrument(out, in);
  return out.bytes;
}

}  // namespace vemo::music
