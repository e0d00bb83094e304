// The FLI encoder and reader.
//
// Every frame is written in the smallest form that every FLI reader plays
// the same way: the first frame as BRUN (or COPY, or BLACK for an all-black
// one), every later frame and the ring frame as the smallest of an LC delta,
// BRUN, COPY, BLACK, BLACK followed by an LC delta from black, or nothing at
// all for a frame that equals the one before. LC and BRUN packets are laid
// out per row by dynamic programming, which finds the fewest bytes exactly.
// Palette changes go into a COLOR chunk holding only the changed entries.
//
// Sizes are kept even everywhere: LC and BRUN carry their pad byte, and a
// COLOR chunk whose length would be odd is made even by sending one
// unchanged colour again, because some readers round chunk sizes up and the
// show's player reads a pad byte only after an odd last packet.
#include "animation.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>

namespace vemo::kit {

namespace {

void put16(std::vector<uint8_t>& v, unsigned x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>((x >> 8) & 0xFF));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}
void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// The longest literal or run one signed size byte carries. 128 would fit
// (a size of -128) but not every reader negates it correctly.
constexpr int kMaxPacket = 127;

using Chunk = std::vector<uint8_t>;  // header included

Chunk make_chunk(uint16_t type, const std::vector<uint8_t>& data) {
  Chunk c;
  put32(c, static_cast<uint32_t>(6 + data.size()));
  put16(c, type);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

// ------------------------------------------------------------------ COLOR

std::optional<Chunk> color_chunk(const Palette& prev6, const Palette& cur6, bool full) {
  struct Packet {
    int start, count;
  };
  std::vector<Packet> packets;
  if (full) {
    packets.push_back({0, 256});
  } else {
    for (int i = 0; i < 256;) {
      auto same = [&](int k) {
        return prev6[3 * k] == cur6[3 * k] && prev6[3 * k + 1] == cur6[3 * k + 1] && prev6[3 * k + 2] == cur6[3 * k + 2];
      };
      if (same(i)) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 256 && !same(j)) ++j;
      packets.push_back({i, j - i});
      i = j;
    }
    if (packets.empty()) return std::nullopt;
    // The chunk is even exactly when the counts before the last packet add
    // up to an even number; otherwise the first packet takes one more entry
    // (the gap after it is at least one entry wide).
    int before_last = 0;
    for (size_t k = 0; k + 1 < packets.size(); ++k) before_last += packets[k].count;
    if (before_last % 2 == 1) ++packets[0].count;
  }
  std::vector<uint8_t> d;
  put16(d, static_cast<unsigned>(packets.size()));
  int index = 0;
  for (const Packet& p : packets) {
    d.push_back(static_cast<uint8_t>(p.start - index));
    d.push_back(static_cast<uint8_t>(p.count == 256 ? 0 : p.count));
    for (int k = p.start; k < p.start + p.count; ++k)
      for (int c = 0; c < 3; ++c) d.push_back(cur6[3 * k + c]);
    index = p.start + p.count;
  }
  if (packets.back().count % 2 == 1 && packets.back().count != 256) d.push_back(0);
  return make_chunk(kColor, d);
}

// -------------------------------------------------------------------- LC

// One row's LC data (packet count, then packets) writing cur over prev, or
// nothing when the row is unchanged. Returns false if it would need more
// than 255 packets (never seen in practice; the frame then goes as BRUN).
bool lc_row(const uint8_t* prev, const uint8_t* cur, std::vector<uint8_t>& out) {
  constexpr int W = kWidth;
  std::array<int, W + 1> next_changed{};
  next_changed[W] = W;
  for (int x = W - 1; x >= 0; --x) next_changed[x] = prev[x] != cur[x] ? x : next_changed[x + 1];
  std::array<int, W + 1> run{};  // length of the run of equal cur values starting at x
  run[W] = 0;
  for (int x = W - 1; x >= 0; --x) run[x] = (x + 1 < W && cur[x + 1] == cur[x]) ? run[x + 1] + 1 : 1;

  constexpr int kInf = std::numeric_limits<int>::max() / 2;
  // best[i]: fewest bytes for the packets that cover every change before
  // pixel i, the last of them ending at i.
  std::array<int, W + 1> best;
  std::array<int, W + 1> from;   // start of the packet that ends at i
  std::array<int, W + 1> pred;   // the state that packet was written from
  std::array<int8_t, W + 1> kind;  // 1 literal, 2 run
  best.fill(kInf);
  best[0] = 0;
  int finish_cost = kInf, finish_from = -1;
  for (int i = 0; i <= W; ++i) {
    if (best[i] >= kInf) continue;
    int j = next_changed[i];
    if (j >= W) {  // nothing left to write
      if (best[i] < finish_cost) finish_cost = best[i], finish_from = i;
      continue;
    }
    j = std::min(j, i + 255);  // a skip is one byte
    for (int len = 1; len <= kMaxPacket && j + len <= W; ++len) {
      int c = best[i] + 2 + len;
      if (c < best[j + len]) best[j + len] = c, from[j + len] = j, pred[j + len] = i, kind[j + len] = 1;
    }
    for (int len = 1; len <= std::min(kMaxPacket, run[j]); ++len) {
      int c = best[i] + 3;
      if (c < best[j + len]) best[j + len] = c, from[j + len] = j, pred[j + len] = i, kind[j + len] = 2;
    }
  }
  if (finish_from == 0) return true;  // unchanged row: the caller writes a count of 0
  struct Packet {
    int start, end;
    int8_t kind;
  };
  std::vector<Packet> packets;
  for (int e = finish_from; e > 0; e = pred[e]) packets.push_back({from[e], e, kind[e]});
  std::reverse(packets.begin(), packets.end());
  if (packets.size() > 255) return false;
  out.push_back(static_cast<uint8_t>(packets.size()));
  int x = 0;
  for (const Packet& p : packets) {
    out.push_back(static_cast<uint8_t>(p.start - x));
    int len = p.end - p.start;
    if (p.kind == 1) {
      out.push_back(static_cast<uint8_t>(len));
      out.insert(out.end(), cur + p.start, cur + p.end);
    } else {
      out.push_back(static_cast<uint8_t>(-len));
      out.push_back(cur[p.start]);
    }
    x = p.end;
  }
  return true;
}

std::optional<Chunk> lc_chunk(const uint8_t* prev, const uint8_t* cur) {
  int first = -1, last = -1;
  for (int y = 0; y < kHeight; ++y)
    if (!std::equal(prev + y * kWidth, prev + (y + 1) * kWidth, cur + y * kWidth)) {
      if (first < 0) first = y;
      last = y;
    }
  if (first < 0) return std::nullopt;  // no change: the frame needs no chunk
  std::vector<uint8_t> d;
  put16(d, static_cast<unsigned>(first));
  put16(d, static_cast<unsigned>(last - first + 1));
  for (int y = first; y <= last; ++y) {
    size_t before = d.size();
    if (!lc_row(prev + y * kWidth, cur + y * kWidth, d)) return std::nullopt;
    if (d.size() == before) d.push_back(0);  // an unchanged row between changed ones
  }
  if (d.size() % 2) d.push_back(0);
  return make_chunk(kLc, d);
}

// ------------------------------------------------------------------ BRUN

void brun_row(const uint8_t* cur, std::vector<uint8_t>& out) {
  constexpr int W = kWidth;
  std::array<int, W + 1> run{};
  for (int x = W - 1; x >= 0; --x) run[x] = (x + 1 < W && cur[x + 1] == cur[x]) ? run[x + 1] + 1 : 1;
  constexpr int kInf = std::numeric_limits<int>::max() / 2;
  std::array<int, W + 1> best, from;
  std::array<int8_t, W + 1> kind;
  best.fill(kInf);
  best[0] = 0;
  // Ties go to fewer packets, so that no row can need more than 255.
  std::array<int, W + 1> count{};
  for (int i = 0; i < W; ++i) {
    if (best[i] >= kInf) continue;
    auto relax = [&](int e, int c, int8_t k) {
      if (c < best[e] || (c == best[e] && count[i] + 1 < count[e]))
        best[e] = c, from[e] = i, kind[e] = k, count[e] = count[i] + 1;
    };
    for (int len = 1; len <= std::min(kMaxPacket, run[i]); ++len) relax(i + len, best[i] + 2, 2);
    for (int len = 1; len <= kMaxPacket && i + len <= W; ++len) relax(i + len, best[i] + 1 + len, 1);
  }
  std::vector<std::pair<int, int>> packets;  // start, end; kind looked up by end
  for (int e = W; e > 0; e = from[e]) packets.push_back({from[e], e});
  std::reverse(packets.begin(), packets.end());
  out.push_back(static_cast<uint8_t>(packets.size()));
  for (auto [s, e] : packets) {
    int len = e - s;
    if (kind[e] == 2) {
      out.push_back(static_cast<uint8_t>(len));
      out.push_back(cur[s]);
    } else {
      out.push_back(static_cast<uint8_t>(-len));
      out.insert(out.end(), cur + s, cur + e);
    }
  }
}

Chunk brun_chunk(const uint8_t* cur) {
  std::vector<uint8_t> d;
  for (int y = 0; y < kHeight; ++y) brun_row(cur + y * kWidth, d);
  if (d.size() % 2) d.push_back(0);
  return make_chunk(kBrun, d);
}

Chunk copy_chunk(const uint8_t* cur) { return make_chunk(kCopy, std::vector<uint8_t>(cur, cur + kPixels)); }

// The pixel chunks of one frame, the smallest set allowed.
std::vector<Chunk> pixel_chunks(const uint8_t* prev, const uint8_t* cur, bool first, FrameCoding coding) {
  if (coding == FrameCoding::copy_only) return {copy_chunk(cur)};
  if (coding == FrameCoding::brun_only) return {brun_chunk(cur)};
  std::vector<std::vector<Chunk>> options;
  bool black = std::all_of(cur, cur + kPixels, [](uint8_t p) { return p == 0; });
  if (black) options.push_back({make_chunk(kBlack, {})});
  options.push_back({brun_chunk(cur)});
  options.push_back({copy_chunk(cur)});
  if (!first) {
    if (std::equal(prev, prev + kPixels, cur)) return {};
    if (auto lc = lc_chunk(prev, cur)) options.push_back({*lc});
    if (!black) {
      static const std::vector<uint8_t> zero(kPixels, 0);
      if (auto lc = lc_chunk(zero.data(), cur)) options.push_back({make_chunk(kBlack, {}), *lc});
    }
  }
  auto size = [](const std::vector<Chunk>& cs) {
    size_t n = 0;
    for (const auto& c : cs) n += c.size();
    return n;
  };
  return *std::min_element(options.begin(), options.end(),
                           [&](const auto& a, const auto& b) { return size(a) < size(b); });
}

void append_frame(std::vector<uint8_t>& file, const std::vector<Chunk>& chunks) {
  uint32_t size = 16;
  for (const auto& c : chunks) size += static_cast<uint32_t>(c.size());
  put32(file, size);
  put16(file, 0xF1FA);
  put16(file, static_cast<unsigned>(chunks.size()));
  file.insert(file.end(), 8, 0);
  for (const auto& c : chunks) file.insert(file.end(), c.begin(), c.end());
}

}  // namespace

const char* chunk_name(uint16_t type) {
  switch (type) {
    case kColor: return "COLOR";
    case kLc: return "LC";
    case kBlack: return "BLACK";
    case kBrun: return "BRUN";
    case kCopy: return "COPY";
    default: return "unknown";
  }
}

std::vector<uint8_t> encode_fli(const std::vector<IndexedImage>& frames, const FliOptions& options) {
  if (frames.empty()) throw Error("an animation needs at least one frame");
  if (frames.size() > 65535) throw Error("an animation holds at most 65535 frames");
  for (const auto& f : frames)
    if (f.width != kWidth || f.height != kHeight || f.pixels.size() != static_cast<size_t>(kPixels))
      throw Error("every frame must be 320x200");
  std::vector<uint8_t> file(128, 0);
  const uint8_t* prev = nullptr;
  Palette prev6{};
  for (size_t k = 0; k <= frames.size(); ++k) {
    const IndexedImage& f = frames[k % frames.size()];  // the last record is the ring frame
    Palette cur6 = narrow(f.palette);
    std::vector<Chunk> chunks;
    if (auto c = color_chunk(prev6, cur6, k == 0)) chunks.push_back(*c);
    for (auto& c : pixel_chunks(prev, f.pixels.data(), k == 0, options.coding)) chunks.push_back(std::move(c));
    append_frame(file, chunks);
    prev = f.pixels.data();
    prev6 = cur6;
  }
  set32(file, 0, static_cast<uint32_t>(file.size()));
  file[4] = 0x11;
  file[5] = 0xAF;
  file[6] = static_cast<uint8_t>(frames.size());
  file[7] = static_cast<uint8_t>(frames.size() >> 8);
  file[8] = kWidth & 0xFF;
  file[9] = kWidth >> 8;
  file[10] = kHeight;
  file[12] = 8;  // bits a pixel
  file[14] = 3;  // flags: complete, with its ring frame
  file[16] = static_cast<uint8_t>(options.speed);
  file[17] = static_cast<uint8_t>(options.speed >> 8);
  return file;
}

// ------------------------------------------------------------------ reader

namespace {

struct Cursor {
  const std::vector<uint8_t>& f;
  size_t p;
  bool short_read = false;
  size_t end = f.size();  // nothing at or past this is read
  uint8_t byte() {
    if (p < end) return f[p++];
    short_read = true;
    ++p;
    return 0;
  }
  unsigned u16() {
    unsigned lo = byte();
    return lo | byte() << 8;
  }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | static_cast<uint32_t>(u16()) << 16;
  }
};

// Where the layout of a chunk's data (from `data`) ends, pad byte included,
// as the show's player reads it: 0 when the file ends first. `zero` tells
// whether an LC packet of size 0 was met.
size_t layout_end(const std::vector<uint8_t>& f, size_t data, uint16_t type, bool bare_zero, bool* zero) {
  Cursor c{f, data};
  switch (type) {
    case kColor: {
      unsigned packets = c.u16(), count = 0;
      for (unsigned i = 0; i < packets && !c.short_read; ++i) {
        c.byte();
        count = c.byte();
        if (count == 0) count = 256;
        c.p += 3 * count;
      }
      if (packets > 0 && count % 2 == 1) c.byte();
      break;
    }
    case kLc: {
      c.u16();
      unsigned lines = c.u16();
      for (unsigned l = 0; l < lines && !c.short_read; ++l) {
        unsigned packets = c.byte();
        for (unsigned i = 0; i < packets && !c.short_read; ++i) {
          c.byte();
          int size = static_cast<int8_t>(c.byte());
          if (size == 0) *zero = true;
          if (size > 0) c.p += static_cast<size_t>(size);
          else if (size < 0 || !bare_zero) c.byte();
        }
      }
      if ((c.p - data) % 2) c.byte();
      break;
    }
    case kBrun:
      for (int l = 0; l < 200 && !c.short_read; ++l) {
        unsigned packets = c.byte();
        for (unsigned i = 0; i < packets && !c.short_read; ++i) {
          int size = static_cast<int8_t>(c.byte());
          c.p += size > 0 ? 1 : static_cast<size_t>(-size);
        }
      }
      if ((c.p - data) % 2) c.byte();
      break;
    case kCopy:
      c.p += kPixels;
      break;
    default:
      break;
  }
  return c.short_read || c.p > f.size() ? 0 : c.p;
}

// Whether a header the show's player accepts starts at `at`: a chunk of a
// type it plays, or a frame (or, in place of a frame, the end of the file).
bool header_at(const std::vector<uint8_t>& f, size_t at, bool frame) {
  if (frame && at == f.size()) return true;
  if (at + (frame ? 16 : 6) > f.size()) return false;
  unsigned v = f[at + 4] | f[at + 5] << 8;
  return frame ? v == 0xF1FA : (v >= 11 && v <= 16 && v != 14);
}

}  // namespace

FliFile read_fli(const std::vector<uint8_t>& file, bool decode) {
  FliFile out;
  auto problem = [&](std::string s) { out.problems.push_back(std::move(s)); };
  if (file.size() < 128) {
    problem("too short for an FLI header (" + std::to_string(file.size()) + " bytes)");
    return out;
  }
  Cursor c{file, 0};
  out.size = c.u32();
  unsigned magic = c.u16();
  out.frames = static_cast<uint16_t>(c.u16());
  out.width = static_cast<uint16_t>(c.u16());
  out.height = static_cast<uint16_t>(c.u16());
  out.depth = static_cast<uint16_t>(c.u16());
  out.flags = static_cast<uint16_t>(c.u16());
  out.speed = static_cast<uint16_t>(c.u16());
  if (magic != 0xAF11) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "magic is %04Xh, not AF11h: the show refuses it", magic);
    problem(buf);
    return out;
  }
  if (out.width != 320 || out.height != 200 || out.depth != 8)
    problem("header says " + std::to_string(out.width) + "x" + std::to_string(out.height) + " at depth " +
            std::to_string(out.depth) + "; the show plays it as 320x200x8");
  if (out.size != file.size())
    problem("header says " + std::to_string(out.size) + " bytes, the file has " + std::to_string(file.size()));
  if (file[18] || file[19])
    problem("bytes 18-19 are not 0: readers that take the speed as 32 bits see another speed");

  std::vector<uint8_t> screen(65536, 0);
  Palette pal6{};
  c.p = 128;
  for (unsigned r = 0; r <= out.frames; ++r) {
    bool ring = r == out.frames;
    if (ring && c.p >= file.size()) break;  // no ring frame: allowed
    std::string where = ring ? "ring frame" : "frame " + std::to_string(r);
    FliFrame fr;
    fr.offset = static_cast<uint32_t>(c.p);
    fr.ring = ring;
    if (c.p + 16 > file.size()) {
      problem(where + ": the file ends before its header");
      break;
    }
    fr.size = c.u32();
    unsigned fmagic = c.u16();
    unsigned chunks = c.u16();
    c.p += 8;
    if (fmagic != 0xF1FA) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s: magic is %04Xh, not F1FAh: the show stops here", where.c_str(), fmagic);
      problem(buf);
      break;
    }
    bool stop = false;
    for (unsigned k = 0; k < chunks && !stop; ++k) {
      // No chunk is made up of bytes past the end: the show's player ends
      // the animation where it cannot read a whole chunk header.
      if (c.p + 6 > file.size()) {
        problem(where + " chunk " + std::to_string(k) + ": the file ends before its header: the show stops here");
        stop = true;
        break;
      }
      FliChunk ch;
      ch.offset = static_cast<uint32_t>(c.p);
      ch.size = c.u32();
      ch.type = static_cast<uint16_t>(c.u16());
      std::string cwhere = where + " chunk " + std::to_string(k) + " (" + chunk_name(ch.type) + ")";
      size_t data = c.p;
      // Where the show goes on after the chunk: after its data as its layout
      // says, unless that is no header and the size field ends at one; the
      // chunk is then read only as far as the size field, and an LC chunk
      // whose packets of size 0 have no data byte is read so if that meets
      // the size field exactly.
      const bool next_is_frame = k + 1 == chunks;
      const size_t sized_end = size_t{ch.offset} + ch.size;
      bool zero = false, bare_zero = false, by_size = false;
      size_t before_pad = 0;  // where the data ends before a pad byte
      size_t layout = layout_end(file, data, ch.type, false, &zero);
      if (ch.type >= kColor && ch.type <= kCopy && ch.type != 14 && layout != sized_end &&
          !(layout && header_at(file, layout, next_is_frame)) && sized_end >= data &&
          header_at(file, sized_end, next_is_frame)) {
        by_size = true;
        bare_zero = ch.type == kLc && zero && layout_end(file, data, kLc, true, &zero) == sized_end;
        c.end = sized_end;
      }
      switch (ch.type) {
        case kColor: {
          unsigned packets = c.u16();
          unsigned index = 0, count = 0;
          for (unsigned i = 0; i < packets; ++i) {
            index += c.byte();
            count = c.byte();
            if (count == 0) count = 256;
            for (unsigned e = 0; e < count; ++e)
              for (int ch3 = 0; ch3 < 3; ++ch3) {
                uint8_t v = c.byte();
                if (c.short_read) break;
                if (v > 63 && out.problems.size() < 50) {
                  problem(cwhere + ": colour value " + std::to_string(v) + " above 63");
                }
                pal6[3 * ((index + e) % 256) + ch3] = v & 63;
              }
            index += count;
          }
          before_pad = c.p;
          if (packets > 0 && count % 2 == 1) c.byte();
          ch.detail = std::to_string(packets) + " packets";
          break;
        }
        case kLc: {
          unsigned first = c.u16(), lines = c.u16();
          uint16_t pos = static_cast<uint16_t>(first * 320);
          for (unsigned l = 0; l < lines && !c.short_read; ++l) {
            unsigned packets = c.byte();
            uint16_t start = pos;
            for (unsigned i = 0; i < packets && !c.short_read; ++i) {
              // As in the show, a packet is drawn only when it is all there.
              int next = c.p + 1 < c.end ? static_cast<int8_t>(file[c.p + 1]) : 0;
              if (c.p + 2 + (next > 0 ? next : next < 0 || !bare_zero) > c.end) {
                c.short_read = true;
                break;
              }
              pos = static_cast<uint16_t>(pos + c.byte());
              int size = static_cast<int8_t>(c.byte());
              if (size > 0) {
                for (int n = 0; n < size; ++n) screen[pos++] = c.byte();
              } else if (size < 0 || !bare_zero) {
                uint8_t v = c.byte();
                for (int n = 0; n < -size; ++n) screen[pos++] = v;
              }
            }
            pos = static_cast<uint16_t>(start + 320);
          }
          before_pad = c.p;
          if ((c.p - data) % 2) c.byte();
          if (first + lines > 200) problem(cwhere + ": lines " + std::to_string(first) + "+" + std::to_string(lines) + " pass the bottom of the screen");
          if (lines == 0) problem(cwhere + ": no lines (some readers refuse such a chunk)");
          ch.detail = "lines " + std::to_string(first) + "-" + std::to_string(first + lines - 1);
          break;
        }
        case kBlack:
          std::fill(screen.begin(), screen.begin() + kPixels, 0);
          break;
        case kBrun: {
          uint16_t pos = 0;
          bool uneven = false;
          for (int l = 0; l < 200 && !c.short_read; ++l) {
            unsigned packets = c.byte();
            uint16_t start = pos;
            for (unsigned i = 0; i < packets && !c.short_read; ++i) {
              int next = c.p < c.end ? static_cast<int8_t>(file[c.p]) : 0;
              if (c.p + 1 + (next > 0 ? 1 : -next) > c.end) {
                c.short_read = true;
                break;
              }
              int size = static_cast<int8_t>(c.byte());
              if (size > 0) {
                uint8_t v = c.byte();
                for (int n = 0; n < size; ++n) screen[pos++] = v;
              } else {
                for (int n = 0; n < -size; ++n) screen[pos++] = c.byte();
              }
            }
            if (static_cast<uint16_t>(pos - start) != 320) uneven = true;
          }
          before_pad = c.p;
          if ((c.p - data) % 2) c.byte();
          if (uneven) problem(cwhere + ": a line does not make 320 pixels: readers disagree on it");
          break;
        }
        case kCopy:
          for (int i = 0; i < kPixels && !c.short_read; ++i) {
            uint8_t v = c.byte();
            if (!c.short_read) screen[i] = v;
          }
          break;
        default: {
          problem(cwhere + ": type " + std::to_string(ch.type) + " is not one the show plays; it stops here");
          stop = true;
          c.p = ch.offset + std::max<uint32_t>(ch.size, 6);
          break;
        }
      }
      ch.used = static_cast<uint32_t>((by_size ? (layout ? layout : file.size()) : c.p) - ch.offset);
      std::string sizes = ": its size field says " + std::to_string(ch.size) + " bytes, its data takes " +
                          std::to_string(ch.used);
      if (by_size) {
        problem(cwhere + sizes + ": the show goes on where the size field says" +
                (bare_zero                  ? ", reading its LC packets of size 0 without a data byte"
                 : !c.short_read            ? ""
                 : before_pad == sized_end ? " (its pad byte is missing)"
                                            : ", and draws the chunk only that far"));
        c.p = sized_end;
        c.short_read = false;
        c.end = file.size();
      } else if (c.short_read) {
        problem(cwhere + ": the file ends inside the chunk");
        stop = true;
      } else if (!stop && ch.used != ch.size) {
        problem(cwhere + sizes +
                (header_at(file, c.p, next_is_frame)
                     ? ": the show goes on after its data, readers that go by the size do not"
                     : ": neither leads to the next header, so the show stops there"));
      }
      fr.chunks.push_back(ch);
    }
    uint32_t used = static_cast<uint32_t>(c.p - fr.offset);
    if (!stop && used != fr.size) {
      // As after a chunk: the frame's size field leads on only where the
      // chunks do not lead to a frame header.
      std::string sizes = where + ": its size field says " + std::to_string(fr.size) + " bytes, its chunks take " +
                          std::to_string(used);
      if (header_at(file, c.p, true)) {
        problem(sizes);
      } else if (fr.size >= 16 && header_at(file, size_t{fr.offset} + fr.size, true)) {
        problem(sizes + ": the show goes on where the size field says");
        c.p = size_t{fr.offset} + fr.size;
      } else {
        problem(sizes + ": neither leads to the next frame header, so the show stops there");
      }
    }
    out.records.push_back(fr);
    if (decode) {
      IndexedImage img;
      img.width = kWidth;
      img.height = kHeight;
      img.pixels.assign(screen.begin(), screen.begin() + kPixels);
      img.palette = widen(pal6);
      out.decoded.push_back(std::move(img));
    }
    if (stop) break;
  }
  if (out.records.size() < out.frames) problem("only " + std::to_string(out.records.size()) + " of " + std::to_string(out.frames) + " frames could be read");
  if (c.p < file.size() && out.records.size() == out.frames + 1u)
    problem(std::to_string(file.size() - c.p) + " bytes after the ring frame");
  return out;
}

std::string describe_fli(const FliFile& fli) {
  std::string s;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "FLI (AF11h): %u bytes, %u frames, %ux%u, depth %u, flags %u, speed %u retraces (%.1f frames a second)\n",
                fli.size, fli.frames, fli.width, fli.height, fli.depth, fli.flags, fli.speed,
                fli.speed ? 70.086 / fli.speed : 0.0);
  s += buf;
  for (size_t r = 0; r < fli.records.size(); ++r) {
    const FliFrame& f = fli.records[r];
    if (f.ring) std::snprintf(buf, sizeof buf, "ring frame at %u: %u bytes,", f.offset, f.size);
    else std::snprintf(buf, sizeof buf, "frame %zu at %u: %u bytes,", r, f.offset, f.size);
    s += buf;
    if (f.chunks.empty()) s += " no chunks (unchanged)";
    for (size_t k = 0; k < f.chunks.size(); ++k) {
      const FliChunk& c = f.chunks[k];
      std::snprintf(buf, sizeof buf, "%s %s %u%s%s", k ? "," : "", chunk_name(c.type), c.size,
                    c.detail.empty() ? "" : " ", c.detail.c_str());
      s += buf;
    }
    s += "\n";
  }
  for (const auto& p : fli.problems) s += "problem: " + p + "\n";
  return s;
}

}  // namespace vemo::kit
