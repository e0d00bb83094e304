// The FLI encoder and reader.
//
// Every frame is written in a form that every FLI reader plays the same
// way, chosen first for how it looks at the speed the show is watched at,
// then for its size. Each byte the show writes to the screen takes time, and
// a retrace passes whenever one retrace period's worth is used up: a frame
// drawn with more writes than that is seen cleared or half drawn. So of the
// codings of a frame (an LC delta of the fewest bytes, one that writes only
// the changed pixels, BRUN, COPY, BLACK, BLACK and an LC delta from black, or
// nothing at all for a frame that equals the one before) the smallest that
// is drawn within one retrace is taken, and where none is, the one that
// writes least. The first frame is an LC delta too when that is better: it
// writes every pixel that is not 0 or that differs from the last frame, so
// that it comes out right over the black screen each pass starts on and over
// the last frame when the animation plays again. LC and BRUN packets are
// laid out per row by dynamic programming. Palette changes go into a COLOR
// chunk holding only the changed entries.
//
// Sizes are kept even everywhere: LC and BRUN carry their pad byte, and a
// COLOR chunk whose length would be odd is made even by sending one
// unchanged colour again, because some readers round chunk sizes up and the
// show's player reads a pad byte only after an odd last packet.
#include "animation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/device.h"
#include "platform/retrace.h"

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

// What the show pays for a frame: on the PC every byte written to video
// memory took time on the bus, and a frame drawn with more writes than one
// retrace period holds is seen half drawn. A coding is a frame's pixel
// chunks with their size in the file and the bytes they write to the screen.
struct Coding {
  std::vector<Chunk> chunks;
  size_t bytes = 0;
  long writes = 0;
};

Coding coding_of(std::vector<Chunk> chunks, long writes) {
  Coding c{std::move(chunks), 0, writes};
  for (const auto& ch : c.chunks) c.bytes += ch.size();
  return c;
}

// How an LC delta lays out its packets: the fewest bytes (a packet may
// write unchanged pixels when that is shorter than a new packet), or the
// fewest writes (only the pixels that change), the bytes second.
enum class LcAim { fewest_bytes, fewest_writes };

// One row's LC data (packet count, then packets) writing cur wherever
// `changed` is set, or nothing when no pixel of the row is. Returns false if
// it would need more than 255 packets (never seen in practice; another
// coding is taken then). Adds the pixels written to *writes.
bool lc_row(const uint8_t* changed, const uint8_t* cur, LcAim aim, std::vector<uint8_t>& out, long* writes) {
  constexpr int W = kWidth;
  std::array<int, W + 1> next_changed{};
  next_changed[W] = W;
  for (int x = W - 1; x >= 0; --x) next_changed[x] = changed[x] ? x : next_changed[x + 1];
  // run: the run of equal cur values starting at x; span: the run of
  // changed pixels starting at x (the longest packet that writes nothing
  // else).
  std::array<int, W + 1> run{}, span{};
  for (int x = W - 1; x >= 0; --x) {
    run[x] = (x + 1 < W && cur[x + 1] == cur[x]) ? run[x + 1] + 1 : 1;
    span[x] = changed[x] ? span[x + 1] + 1 : 0;
  }
  // A pixel written weighs more than any row's bytes when writes are to be
  // fewest; the bytes then only break ties.
  const int write_weight = aim == LcAim::fewest_writes ? 4096 : 0;

  constexpr int kInf = std::numeric_limits<int>::max() / 2;
  // best[i]: the least weight of the packets that cover every change before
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
    int longest = kMaxPacket;
    if (aim == LcAim::fewest_writes && changed[j]) longest = std::min(longest, span[j]);
    for (int len = 1; len <= longest && j + len <= W; ++len) {
      int c = best[i] + 2 + len + len * write_weight;
      if (c < best[j + len]) best[j + len] = c, from[j + len] = j, pred[j + len] = i, kind[j + len] = 1;
    }
    for (int len = 1; len <= std::min(longest, run[j]); ++len) {
      int c = best[i] + 3 + len * write_weight;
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
    *writes += len;
    x = p.end;
  }
  return true;
}

// An LC delta that writes cur over every pixel whose `changed` is set.
std::optional<Coding> lc_coding(const std::vector<uint8_t>& changed, const uint8_t* cur, LcAim aim) {
  int first = -1, last = -1;
  for (int y = 0; y < kHeight; ++y)
    if (std::any_of(changed.begin() + y * kWidth, changed.begin() + (y + 1) * kWidth, [](uint8_t c) { return c; })) {
      if (first < 0) first = y;
      last = y;
    }
  if (first < 0) return std::nullopt;  // no change: the frame needs no chunk
  std::vector<uint8_t> d;
  put16(d, static_cast<unsigned>(first));
  put16(d, static_cast<unsigned>(last - first + 1));
  long writes = 0;
  for (int y = first; y <= last; ++y) {
    size_t before = d.size();
    if (!lc_row(changed.data() + y * kWidth, cur + y * kWidth, aim, d, &writes)) return std::nullopt;
    if (d.size() == before) d.push_back(0);  // an unchanged row between changed ones
  }
  if (d.size() % 2) d.push_back(0);
  return coding_of({make_chunk(kLc, d)}, writes);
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

// Every coding of one frame that draws it over `prev`; for the first frame
// prev is the last, and the frame must come out right over it (a second
// pass) and over the black screen every pass starts from.
std::vector<Coding> codings(const uint8_t* prev, const uint8_t* cur, bool first) {
  std::vector<Coding> options;
  bool black = std::all_of(cur, cur + kPixels, [](uint8_t p) { return p == 0; });
  if (black && !first) options.push_back(coding_of({make_chunk(kBlack, {})}, kPixels));
  options.push_back(coding_of({brun_chunk(cur)}, kPixels));
  options.push_back(coding_of({copy_chunk(cur)}, kPixels));
  std::vector<uint8_t> changed(kPixels);
  for (int i = 0; i < kPixels; ++i) changed[i] = cur[i] != prev[i] || (first && cur[i] != 0);
  if (std::none_of(changed.begin(), changed.end(), [](uint8_t c) { return c; })) return {coding_of({}, 0)};
  for (LcAim aim : {LcAim::fewest_bytes, LcAim::fewest_writes})
    if (auto lc = lc_coding(changed, cur, aim)) options.push_back(std::move(*lc));
  if (!black && !first) {
    std::vector<uint8_t> lit(kPixels);
    for (int i = 0; i < kPixels; ++i) lit[i] = cur[i] != 0;
    if (auto lc = lc_coding(lit, cur, LcAim::fewest_bytes)) {
      lc->chunks.insert(lc->chunks.begin(), make_chunk(kBlack, {}));
      options.push_back(coding_of(std::move(lc->chunks), kPixels + lc->writes));
    }
  }
  return options;
}

// The pixel chunks of one frame. At a speed the smallest coding that is
// drawn within one retrace; when none is, the one with the fewest writes,
// so that the frame is seen half drawn for as few retraces as can be.
std::vector<Chunk> pixel_chunks(const uint8_t* prev, const uint8_t* cur, bool first, const FliOptions& o) {
  if (o.coding == FrameCoding::copy_only) return {copy_chunk(cur)};
  if (o.coding == FrameCoding::brun_only) return {brun_chunk(cur)};
  std::vector<Coding> options = codings(prev, cur, first);
  auto fits = [&](const Coding& c) { return o.budget <= 0 || c.writes <= o.budget; };
  auto better = [&](const Coding& a, const Coding& b) {
    if (fits(a) != fits(b)) return fits(a);
    if (!fits(a) && a.writes != b.writes) return a.writes < b.writes;
    return a.bytes < b.bytes;
  };
  return std::min_element(options.begin(), options.end(), better)->chunks;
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

std::vector<uint8_t> encode_fli(const std::vector<IndexedImage>& frames, const FliOptions& options,
                                const FrameSteps* steps) {
  if (frames.empty()) throw Error("an animation needs at least one frame");
  if (frames.size() > 65535) throw Error("an animation holds at most 65535 frames");
  for (const auto& f : frames)
    if (f.width != kWidth || f.height != kHeight || f.pixels.size() != static_cast<size_t>(kPixels))
      throw Error("every frame must be 320x200");
  std::vector<uint8_t> file(128, 0);
  const uint8_t* prev = frames.back().pixels.data();
  Palette prev6{};
  for (size_t k = 0; k <= frames.size(); ++k) {
    const IndexedImage& f = frames[k % frames.size()];  // the last record is the ring frame
    Palette cur6 = narrow(f.palette);
    std::vector<Chunk> chunks;
    if (auto c = color_chunk(prev6, cur6, k == 0)) chunks.push_back(*c);
    for (auto& c : pixel_chunks(prev, f.pixels.data(), k == 0, options)) chunks.push_back(std::move(c));
    append_frame(file, chunks);
    prev = f.pixels.data();
    prev6 = cur6;
    if (steps && k < frames.size()) (*steps)(k + 1, frames.size());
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

uint16_t retraces_for_fps(double fps) {
  if (!(fps > 0)) return kDefaultRetraces;
  const double r = std::round(platform::kRetraceHz / fps);
  return static_cast<uint16_t>(std::clamp(r, 1.0, 65535.0));
}

AnimationSources read_animation_sources(const std::vector<std::string>& inputs, Fit fit, const FrameSteps* steps,
                                        const std::vector<std::string>* given) {
  AnimationSources out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& file = inputs[i];
    const std::string& name = given && i < given->size() ? (*given)[i] : file;
    if (is_png_file(file) && !is_animated_png(file)) {
      LoadedImage img = load_image(file, fit);
      if (img.transparent) out.transparent.push_back(name);
      if (img.rgba.width != kWidth || img.rgba.height != kHeight)
        throw Error(name + " is " + std::to_string(img.rgba.width) + "x" + std::to_string(img.rgba.height) +
                    ", not 320x200: use --fit or --crop");
      if (img.indexed && img.indexed->width == kWidth && img.indexed->height == kHeight)
        out.indexed.push_back(*img.indexed);
      else
        out.all_indexed = false;
      out.rgba.push_back(std::move(img.rgba));
      if (steps) (*steps)(out.rgba.size(), 0);
      continue;
    }
    out.all_indexed = false;
    const size_t before = out.rgba.size();
    const FrameSteps clip_steps = [&](size_t done, size_t total) {
      if (steps) (*steps)(before + done, total ? before + total : 0);
    };
    Clip clip = load_clip(file, fit, steps ? &clip_steps : nullptr);
    if (clip.transparent) out.transparent.push_back(name);
    if (out.fps == 0 && clip.fps > 0) {
      out.fps = clip.fps;
      out.fps_from = name;
    }
    for (auto& f : clip.frames) out.rgba.push_back(std::move(f));
  }
  return out;
}

FrameProgress::FrameProgress(std::string tool, bool shown) : tool_(std::move(tool)), shown_(shown) {}

FrameProgress::~FrameProgress() { end(); }

void FrameProgress::step(const std::string& what, size_t done, size_t total) {
  if (!shown_) return;
  const int64_t now = platform::monotonic_ns();
  if (what != what_) {
    what_ = what;
    started_ns_ = now;
    drawn_ns_ = 0;
  } else if (done < total && now - drawn_ns_ < 250000000) {
    return;
  }
  drawn_ns_ = now;
  char line[256];
  if (done == 0) return;
  if (total > 0) {
    // The rate so far, for what is still to come.
    const double left = std::max(0.0, (now - started_ns_) / 1e9 / done * (total - std::min(done, total)));
    const long s = std::lround(left);
    std::snprintf(line, sizeof line, "%s: %s: %zu of %zu frames, %ld:%02ld left", tool_.c_str(), what.c_str(),
                  std::min(done, total), total, s / 60, s % 60);
  } else {
    std::snprintf(line, sizeof line, "%s: %s: %zu frames", tool_.c_str(), what.c_str(), done);
  }
  std::fprintf(stderr, "\r%s\033[K", line);
  open_ = true;
}

void FrameProgress::end() {
  if (open_) std::fputc('\n', stderr);
  open_ = false;
  what_.clear();
}

// ------------------------------------------------------------------ reader

namespace {

constexpr size_t kFileHeaderBytes = 128;
constexpr size_t kFrameHeaderBytes = 16;
constexpr size_t kChunkHeaderBytes = 6;
constexpr unsigned kFileMagic = 0xAF11;
constexpr unsigned kFrameMagic = 0xF1FA;
constexpr unsigned kBrunLines = 200;  // the show's player does not read the height
constexpr size_t kProblemsAtMost = 50;  // bad colour values reported before the rest are dropped

bool played_type(unsigned type) { return type >= kColor && type <= kCopy && type != 14; }

// Appends v in decimal (the reader's texts are made without a string for
// each number).
void put_number(std::string& s, uint64_t v) {
  char digits[24];
  s.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// The file's bytes as the show's player takes them: one at a time, never
// past `end`. Reading past it gives 0 and notes it.
struct Cursor {
  std::span<const uint8_t> f;
  size_t p;
  bool short_read = false;
  size_t end = f.size();  // nothing at or past this is read
  uint8_t byte() {
    if (p < end) [[likely]]
      return f[p++];
    short_read = true;
    ++p;
    return 0;
  }
  unsigned u16() {
    if (p + 2 <= end) [[likely]] {
      unsigned v = f[p] | f[p + 1] << 8;
      p += 2;
      return v;
    }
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
size_t layout_end(std::span<const uint8_t> f, size_t data, uint16_t type, bool size0_without_byte, bool* zero) {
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
      // The packets' bytes straight from the file: a byte past the end
      // ends the layout there (and a size byte past it reads as 0).
      const size_t n = f.size();
      size_t& p = c.p;
      if (p + 4 > n) return 0;
      unsigned lines = f[p + 2] | f[p + 3] << 8;
      p += 4;
      for (unsigned l = 0; l < lines; ++l) {
        if (p >= n) return 0;
        unsigned packets = f[p++];
        for (unsigned i = 0; i < packets; ++i) {
          if (p + 1 >= n) {
            *zero = true;
            return 0;
          }
          int size = static_cast<int8_t>(f[p + 1]);
          p += 2;
          if (size == 0) *zero = true;
          if (size > 0) p += static_cast<size_t>(size);
          else if (size < 0 || !size0_without_byte) ++p;
        }
      }
      if ((p - data) % 2) c.byte();
      break;
    }
    case kBrun: {
      const size_t n = f.size();
      size_t& p = c.p;
      for (unsigned l = 0; l < kBrunLines; ++l) {
        if (p >= n) return 0;
        unsigned packets = f[p++];
        for (unsigned i = 0; i < packets; ++i) {
          if (p >= n) return 0;
          int size = static_cast<int8_t>(f[p++]);
          p += size > 0 ? 1 : static_cast<size_t>(-size);
        }
      }
      if ((p - data) % 2) c.byte();
      break;
    }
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
bool header_at(std::span<const uint8_t> f, size_t at, bool frame) {
  if (frame && at == f.size()) return true;
  if (at + (frame ? kFrameHeaderBytes : kChunkHeaderBytes) > f.size()) return false;
  unsigned v = f[at + 4] | f[at + 5] << 8;
  return frame ? v == kFrameMagic : played_type(v);
}

// The screen window the chunks are drawn on: one a thread, kept from file
// to file (a file is read without allocating 64 KB for it).
uint8_t* screen_window() {
  thread_local std::array<uint8_t, 65536> window;
  return window.data();
}

// What the chunk decoders share: the stream, the screen window and palette
// they draw on (only when the pictures are wanted), the file's account, and
// the chunk being read.
struct Reader {
  Reader(std::span<const uint8_t> file, FliFile& account, bool decode)
      : in{file, 0}, out(account), draw(decode) {
    if (draw) std::memset(screen, 0, 65536);
  }
  Cursor in;
  FliFile& out;
  const bool draw;
  uint8_t* const screen = screen_window();
  Palette pal6{};
  unsigned frame = 0;      // where: frame 3 (or the ring frame) chunk 1 of type LC
  bool ring = false;
  unsigned chunk = 0;
  uint16_t type = 0;
  size_t data = 0;         // offset of the chunk's data
  size_t before_pad = 0;   // where the chunk's data ends, before its pad byte
  bool size0_without_byte = false;  // LC packets of size 0 carry no data byte

  std::span<const uint8_t> file() const { return in.f; }
  // A problem of the frame being read.
  FliProblem& frame_problem(FliProblemKind kind, uint64_t first = 0, uint64_t second = 0, uint8_t how = 0) {
    FliProblem& p = out.problems.emplace_back();
    p.kind = kind;
    p.frame = frame;
    p.ring = ring;
    p.first = first;
    p.second = second;
    p.how = how;
    return p;
  }
  // A problem of the chunk being read.
  void problem(FliProblemKind kind, uint64_t first = 0, uint64_t second = 0, uint8_t how = 0) {
    FliProblem& p = frame_problem(kind, first, second, how);
    p.chunk = chunk;
    p.type = type;
  }
  // n pixels of v from pos on, the offset wrapping at 64 KB as the show's
  // does. (Plain comparisons rather than std::min here and below: its
  // references would keep the numbers in memory in a sanitized build.)
  void fill(uint16_t& pos, int n, uint8_t v) {
    if (draw) {
      const int room = 65536 - pos;  // before the offset wraps
      if (n <= room) {
        std::memset(screen + pos, v, static_cast<size_t>(n));
      } else {
        std::memset(screen + pos, v, static_cast<size_t>(room));
        std::memset(screen, v, static_cast<size_t>(n - room));
      }
    }
    pos = static_cast<uint16_t>(pos + n);
  }
  // n pixels from the stream, all of them there, from pos on.
  void copy(uint16_t& pos, int n) {
    if (draw) {
      const uint8_t* from = in.f.data() + in.p;
      const int room = 65536 - pos;
      if (n <= room) {
        std::memcpy(screen + pos, from, static_cast<size_t>(n));
      } else {
        std::memcpy(screen + pos, from, static_cast<size_t>(room));
        std::memcpy(screen, from + room, static_cast<size_t>(n - room));
      }
    }
    pos = static_cast<uint16_t>(pos + n);
    in.p += static_cast<size_t>(n);
  }
  // The pad byte after an odd number of bytes of chunk data.
  void pad_to_even() {
    before_pad = in.p;
    if ((in.p - data) % 2) in.byte();
  }
};

void colour_above_63(Reader& r, uint8_t v) { r.problem(FliProblemKind::ColourAbove63, v); }

void read_color_chunk(Reader& r, FliChunk& ch) {
  Cursor& in = r.in;
  const uint8_t* f = r.file().data();
  unsigned packets = in.u16();
  unsigned index = 0, count = 0;
  for (unsigned i = 0; i < packets; ++i) {
    if (in.short_read) {
      // Past the end every byte reads as 0: each packet left is a skip of 0
      // and 256 entries, each of which stops at its first component.
      in.p += size_t{packets - i} * (2 + 256);
      count = 256;
      break;
    }
    index += in.byte();
    count = in.byte();
    if (count == 0) count = 256;
    // The entries that are all there, then the one the end cuts (each of
    // its components that is there is taken), then those past the end.
    size_t there = in.p < in.end ? (in.end - in.p) / 3 : 0;
    unsigned whole = static_cast<unsigned>(std::min<size_t>(count, there));
    for (unsigned e = 0; e < whole; ++e, in.p += 3)
      for (int component = 0; component < 3; ++component) {
        uint8_t v = f[in.p + component];
        if (v > 63 && r.out.problems.size() < kProblemsAtMost) colour_above_63(r, v);
        r.pal6[3 * ((index + e) % 256) + component] = v & 63;
      }
    if (whole < count) {
      for (int component = 0; component < 3; ++component) {
        uint8_t v = in.byte();
        if (in.short_read) break;
        if (v > 63 && r.out.problems.size() < kProblemsAtMost) colour_above_63(r, v);
        r.pal6[3 * ((index + whole) % 256) + component] = v & 63;
      }
      in.p += count - whole - 1;
    }
    index += count;
  }
  // Only the last packet's count decides the pad byte.
  r.before_pad = in.p;
  if (packets > 0 && count % 2 == 1) in.byte();
  put_number(ch.detail, packets);
  ch.detail += " packets";
}

void read_lc_chunk(Reader& r, FliChunk& ch) {
  Cursor& in = r.in;
  const uint8_t* f = r.file().data();
  unsigned first = in.u16(), lines = in.u16();
  uint16_t pos = static_cast<uint16_t>(first * kWidth);
  for (unsigned l = 0; l < lines && !in.short_read; ++l) {
    unsigned packets = in.byte();
    uint16_t line_start = pos;
    for (unsigned i = 0; i < packets && !in.short_read; ++i) {
      // As in the show, a packet is drawn only when it is all there.
      int next = in.p + 1 < in.end ? static_cast<int8_t>(r.file()[in.p + 1]) : 0;
      if (in.p + 2 + (next > 0 ? next : next < 0 || !r.size0_without_byte) > in.end) {
        in.short_read = true;
        break;
      }
      // Checked above: the packet's bytes are all there.
      pos = static_cast<uint16_t>(pos + f[in.p]);
      int size = static_cast<int8_t>(f[in.p + 1]);
      in.p += 2;
      if (size > 0) {
        r.copy(pos, size);
        ch.writes += size;
      } else if (size < 0 || !r.size0_without_byte) {
        r.fill(pos, -size, f[in.p++]);
        ch.writes += -size;
      }
    }
    pos = static_cast<uint16_t>(line_start + kWidth);
  }
  r.pad_to_even();
  if (first + lines > kHeight) r.problem(FliProblemKind::LinesPastBottom, first, lines);
  if (lines == 0) r.problem(FliProblemKind::NoLines);
  ch.detail += "lines ";
  put_number(ch.detail, first);
  ch.detail += '-';
  put_number(ch.detail, first + lines - 1);  // of no lines, the one before the first, as an unsigned
}

void read_black_chunk(Reader& r, FliChunk& ch) {
  uint16_t pos = 0;
  r.fill(pos, kPixels, 0);
  ch.writes = kPixels;
}

void read_brun_chunk(Reader& r, FliChunk& ch) {
  Cursor& in = r.in;
  const uint8_t* f = r.file().data();
  uint16_t pos = 0;
  bool uneven = false;
  for (unsigned l = 0; l < kBrunLines && !in.short_read; ++l) {
    unsigned packets = in.byte();
    uint16_t line_start = pos;
    for (unsigned i = 0; i < packets && !in.short_read; ++i) {
      int next = in.p < in.end ? static_cast<int8_t>(r.file()[in.p]) : 0;
      if (in.p + 1 + (next > 0 ? 1 : -next) > in.end) {
        in.short_read = true;
        break;
      }
      int size = static_cast<int8_t>(f[in.p++]);  // checked above, as the run's value
      if (size > 0) {
        r.fill(pos, size, f[in.p++]);
        ch.writes += size;
      } else {
        r.copy(pos, -size);
        ch.writes += -size;
      }
    }
    if (static_cast<uint16_t>(pos - line_start) != kWidth) uneven = true;
  }
  r.pad_to_even();
  if (uneven) r.problem(FliProblemKind::UnevenLine);
}

void read_copy_chunk(Reader& r, FliChunk& ch) {
  Cursor& in = r.in;
  // The pixels that are there; the first one missing is a short read.
  int there = static_cast<int>(std::min<size_t>(kPixels, in.p < in.end ? in.end - in.p : 0));
  uint16_t pos = 0;
  if (there > 0) r.copy(pos, there);
  ch.writes += there;
  if (there < kPixels) in.byte();
}

// The decoder of each type the show plays, or null.
using ChunkReader = void (*)(Reader&, FliChunk&);
ChunkReader chunk_reader(uint16_t type) {
  switch (type) {
    case kColor: return read_color_chunk;
    case kLc: return read_lc_chunk;
    case kBlack: return read_black_chunk;
    case kBrun: return read_brun_chunk;
    case kCopy: return read_copy_chunk;
    default: return nullptr;
  }
}

// Reads the 128-byte file header; false when the show would refuse it.
bool read_file_header(Reader& r) {
  FliFile& out = r.out;
  out.size = r.in.u32();
  unsigned magic = r.in.u16();
  out.frames = static_cast<uint16_t>(r.in.u16());
  out.width = static_cast<uint16_t>(r.in.u16());
  out.height = static_cast<uint16_t>(r.in.u16());
  out.depth = static_cast<uint16_t>(r.in.u16());
  out.flags = static_cast<uint16_t>(r.in.u16());
  out.speed = static_cast<uint16_t>(r.in.u16());
  if (magic != kFileMagic) {
    r.frame_problem(FliProblemKind::FileMagic, magic);
    return false;
  }
  if (out.width != kWidth || out.height != kHeight || out.depth != 8)
    r.frame_problem(FliProblemKind::HeaderShape, out.width, out.height).third = out.depth;
  if (out.size != r.file().size()) r.frame_problem(FliProblemKind::HeaderSize, out.size, r.file().size());
  if (r.file()[18] || r.file()[19]) r.frame_problem(FliProblemKind::SpeedHigh);
  r.in.p = kFileHeaderBytes;
  return true;
}

// Reads one chunk into fr; false when the show stops at it.
bool read_chunk(Reader& r, FliFrame& fr, unsigned k, bool last) {
  const std::span<const uint8_t> file = r.file();
  r.chunk = k;
  // No chunk is made up of bytes past the end: the show's player ends the
  // animation where it cannot read a whole chunk header.
  if (r.in.p + 6 > file.size()) {
    r.frame_problem(FliProblemKind::ChunkHeaderCut).chunk = k;
    return false;
  }
  FliChunk& ch = fr.chunks.emplace_back();
  ch.offset = static_cast<uint32_t>(r.in.p);
  ch.size = r.in.u32();
  ch.type = static_cast<uint16_t>(r.in.u16());
  r.type = ch.type;
  r.data = r.in.p;
  r.before_pad = 0;
  r.size0_without_byte = false;
  // Where the show goes on after the chunk: after its data as its layout
  // says, unless that is no header and the size field ends at one; the
  // chunk is then read only as far as the size field, and an LC chunk whose
  // packets of size 0 have no data byte is read so if that meets the size
  // field exactly.
  const size_t sized_end = size_t{ch.offset} + ch.size;
  bool zero = false, by_size = false;
  size_t layout = layout_end(file, r.data, ch.type, false, &zero);
  if (played_type(ch.type) && layout != sized_end && !(layout && header_at(file, layout, last)) &&
      sized_end >= r.data && header_at(file, sized_end, last)) {
    by_size = true;
    r.size0_without_byte = ch.type == kLc && zero && layout_end(file, r.data, kLc, true, &zero) == sized_end;
    r.in.end = sized_end;
  }
  bool go_on = true;
  if (ChunkReader read = chunk_reader(ch.type)) {
    read(r, ch);
  } else {
    r.problem(FliProblemKind::ChunkType);
    r.in.p = ch.offset + std::max<uint32_t>(ch.size, kChunkHeaderBytes);
    go_on = false;
  }
  ch.used = static_cast<uint32_t>((by_size ? (layout ? layout : file.size()) : r.in.p) - ch.offset);
  if (by_size) {
    r.problem(FliProblemKind::ChunkBySize, ch.size, ch.used,
              r.size0_without_byte                  ? kBySizeBareZero
              : !r.in.short_read           ? kBySizeWhole
              : r.before_pad == sized_end ? kBySizeNoPad
                                           : kBySizeCut);
    r.in.p = sized_end;
    r.in.short_read = false;
    r.in.end = file.size();
  } else if (r.in.short_read) {
    r.problem(FliProblemKind::ChunkCut);
    go_on = false;
  } else if (go_on && ch.used != ch.size) {
    r.problem(FliProblemKind::ChunkSize, ch.size, ch.used, header_at(file, r.in.p, last) ? 0 : 1);
  }
  fr.writes += ch.writes;
  return go_on;
}

// Reads frame record `index` (the ring frame after the counted ones); false
// when the show stops in it or the file ends.
bool read_frame(Reader& r, unsigned index, const FliPictures* pictures) {
  FliFile& out = r.out;
  const std::span<const uint8_t> file = r.file();
  bool ring = index == out.frames;
  r.frame = index;
  r.ring = ring;
  if (r.in.p + kFrameHeaderBytes > file.size()) {
    r.frame_problem(FliProblemKind::FrameHeaderCut);
    return false;
  }
  const size_t offset = r.in.p;
  const uint32_t size = r.in.u32();
  unsigned magic = r.in.u16();
  unsigned chunks = r.in.u16();
  r.in.p += 8;  // reserved
  if (magic != kFrameMagic) {
    r.frame_problem(FliProblemKind::FrameMagic, magic);
    return false;
  }
  FliFrame& fr = out.records.emplace_back();
  fr.offset = static_cast<uint32_t>(offset);
  fr.size = size;
  fr.ring = ring;
  // Every chunk read takes at least its header.
  fr.chunks.reserve(std::min<size_t>(chunks, (file.size() - r.in.p) / kChunkHeaderBytes + 1));
  bool go_on = true;
  for (unsigned k = 0; k < chunks && go_on; ++k) go_on = read_chunk(r, fr, k, k + 1 == chunks);
  uint32_t used = static_cast<uint32_t>(r.in.p - fr.offset);
  if (go_on && used != fr.size) {
    // As after a chunk: the frame's size field leads on only where the
    // chunks do not lead to a frame header.
    if (header_at(file, r.in.p, true)) {
      r.frame_problem(FliProblemKind::FrameSize, fr.size, used, kFrameSizeOnlyTold);
    } else if (fr.size >= kFrameHeaderBytes && header_at(file, size_t{fr.offset} + fr.size, true)) {
      r.frame_problem(FliProblemKind::FrameSize, fr.size, used, kFrameBySize);
      r.in.p = size_t{fr.offset} + fr.size;
    } else {
      r.frame_problem(FliProblemKind::FrameSize, fr.size, used, kFrameStops);
    }
  }
  if (pictures) (*pictures)(r.screen, r.pal6);
  return go_on;
}

}  // namespace

FliFile read_fli(std::span<const uint8_t> file, bool decode) {
  if (!decode) return scan_fli(file, nullptr);
  FliFile out;
  const FliPictures keep = [&out](const uint8_t* pixels, const Palette& palette6) {
    IndexedImage& img = out.decoded.emplace_back();
    img.width = kWidth;
    img.height = kHeight;
    img.pixels.assign(pixels, pixels + kPixels);
    img.palette = widen(palette6);
  };
  FliFile read = scan_fli(file, &keep);
  read.decoded = std::move(out.decoded);
  return read;
}

FliFile scan_fli(std::span<const uint8_t> file, const FliPictures* pictures) {
  FliFile out;
  if (file.size() < kFileHeaderBytes) {
    FliProblem& p = out.problems.emplace_back();
    p.kind = FliProblemKind::TooShort;
    p.first = file.size();
    return out;
  }
  out.problems.reserve(16);
  Reader r(file, out, pictures != nullptr);
  if (!read_file_header(r)) return out;
  // Every record read takes at least its header.
  out.records.reserve(std::min<size_t>(out.frames + 1u, (file.size() - kFileHeaderBytes) / kFrameHeaderBytes + 1));
  for (unsigned index = 0; index <= out.frames; ++index) {
    if (index == out.frames && r.in.p >= file.size()) break;  // no ring frame: allowed
    if (!read_frame(r, index, pictures)) break;
  }
  r.frame = 0;
  r.ring = false;
  if (out.records.size() < out.frames) r.frame_problem(FliProblemKind::FramesRead, out.records.size(), out.frames);
  if (r.in.p < file.size() && out.records.size() == out.frames + 1u)
    r.frame_problem(FliProblemKind::AfterRing, file.size() - r.in.p);
  return out;
}

void FliProblem::put(std::string& s) const {
  const auto number = [&s](uint64_t v) { put_number(s, v); };
  const auto hex = [&s](uint64_t v) {  // four digits, as a magic is written
    for (int shift = 12; shift >= 0; shift -= 4) s += "0123456789ABCDEF"[(v >> shift) & 15];
  };
  const auto frame_name = [&] {
    if (ring) {
      s += "ring frame";
    } else {
      s += "frame ";
      number(frame);
    }
  };
  // "frame 3 chunk 1 (LC): "
  const auto chunk_name_ = [&] {
    frame_name();
    s += " chunk ";
    number(chunk);
    s += " (";
    s += chunk_name(type);
    s += "): ";
  };
  const auto sizes = [&] {
    chunk_name_();
    s += "its size field says ";
    number(first);
    s += " bytes, its data takes ";
    number(second);
  };
  using K = FliProblemKind;
  switch (kind) {
    case K::TooShort:
      s += "too short for an FLI header (";
      number(first);
      s += " bytes)";
      return;
    case K::FileMagic:
      s += "magic is ";
      hex(first);
      s += "h, not AF11h: the show refuses it";
      return;
    case K::HeaderShape:
      s += "header says ";
      number(first);
      s += 'x';
      number(second);
      s += " at depth ";
      number(third);
      s += "; the show plays it as 320x200x8";
      return;
    case K::HeaderSize:
      s += "header says ";
      number(first);
      s += " bytes, the file has ";
      number(second);
      return;
    case K::SpeedHigh:
      s += "bytes 18-19 are not 0: readers that take the speed as 32 bits see another speed";
      return;
    case K::FramesRead:
      s += "only ";
      number(first);
      s += " of ";
      number(second);
      s += " frames could be read";
      return;
    case K::AfterRing:
      number(first);
      s += " bytes after the ring frame";
      return;
    case K::FrameHeaderCut:
      frame_name();
      s += ": the file ends before its header";
      return;
    case K::FrameMagic:
      frame_name();
      s += ": magic is ";
      hex(first);
      s += "h, not F1FAh: the show stops here";
      return;
    case K::FrameSize:
      frame_name();
      s += ": its size field says ";
      number(first);
      s += " bytes, its chunks take ";
      number(second);
      if (how == kFrameBySize) s += ": the show goes on where the size field says";
      else if (how == kFrameStops) s += ": neither leads to the next frame header, so the show stops there";
      return;
    case K::ChunkHeaderCut:
      frame_name();
      s += " chunk ";
      number(chunk);
      s += ": the file ends before its header: the show stops here";
      return;
    case K::ChunkType:
      chunk_name_();
      s += "type ";
      number(type);
      s += " is not one the show plays; it stops here";
      return;
    case K::ChunkBySize:
      sizes();
      s += ": the show goes on where the size field says";
      if (how == kBySizeBareZero) s += ", reading its LC packets of size 0 without a data byte";
      else if (how == kBySizeNoPad) s += " (its pad byte is missing)";
      else if (how == kBySizeCut) s += ", and draws the chunk only that far";
      return;
    case K::ChunkCut:
      chunk_name_();
      s += "the file ends inside the chunk";
      return;
    case K::ChunkSize:
      sizes();
      s += how ? ": neither leads to the next header, so the show stops there"
               : ": the show goes on after its data, readers that go by the size do not";
      return;
    case K::ColourAbove63:
      chunk_name_();
      s += "colour value ";
      number(first);
      s += " above 63";
      return;
    case K::LinesPastBottom:
      chunk_name_();
      s += "lines ";
      number(first);
      s += '+';
      number(second);
      s += " pass the bottom of the screen";
      return;
    case K::NoLines:
      chunk_name_();
      s += "no lines (some readers refuse such a chunk)";
      return;
    case K::UnevenLine:
      chunk_name_();
      s += "a line does not make 320 pixels: readers disagree on it";
      return;
  }
}

std::string FliProblem::message() const {
  std::string s;
  put(s);
  return s;
}

std::vector<TornFrame> torn_frames(const FliFile& fli, long budget) {
  std::vector<TornFrame> torn;
  if (budget <= 0) return torn;
  // The count of accesses since the last retrace: 0 as a pass begins, since
  // the show waits before each animation, and after every frame's waits.
  long count = 0;
  for (size_t k = 0; k < fli.records.size() && k < fli.frames; ++k) {
    long writes = fli.records[k].writes;
    if (writes == 0) continue;
    long total = count + writes;
    // A retrace passes each time the count reaches the budget; the last one
    // shows the whole frame when the frame's last write is what reached it.
    long passed = total / budget;
    long half_drawn = passed - (total % budget == 0 ? 1 : 0);
    if (half_drawn > 0) torn.push_back({static_cast<unsigned>(k), static_cast<unsigned>(half_drawn)});
    count = fli.speed > 0 ? 0 : total % budget;
  }
  return torn;
}

std::string describe_tearing(const FliFile& fli, long budget) {
  auto torn = torn_frames(fli, budget);
  if (torn.empty()) return "";
  // Frames in runs of the same count: "frames 0-63 (1 retrace each)".
  std::string list;
  for (size_t i = 0; i < torn.size();) {
    size_t j = i;
    while (j + 1 < torn.size() && torn[j + 1].frame == torn[j].frame + 1 && torn[j + 1].retraces == torn[i].retraces)
      ++j;
    if (!list.empty()) list += ", ";
    list += j > i ? "frames " + std::to_string(torn[i].frame) + "-" + std::to_string(torn[j].frame)
                  : "frame " + std::to_string(torn[i].frame);
    list += " (" + std::to_string(torn[i].retraces) + (torn[i].retraces == 1 ? " retrace" : " retraces") +
            (j > i ? " each)" : ")");
    i = j + 1;
  }
  return "at " + std::to_string(budget) + " screen accesses a retrace, " + std::to_string(torn.size()) + " of " +
         std::to_string(fli.frames) + " frames are seen half drawn: " + list +
         "; each writes more pixels than one retrace allows";
}

std::string describe_fli(const FliFile& fli, long budget) {
  std::string s;
  // About a line of 40 characters a record, 20 more a chunk, 100 a problem.
  size_t chunks = 0;
  for (const FliFrame& f : fli.records) chunks += f.chunks.size();
  s.reserve(160 + 48 * fli.records.size() + 24 * chunks + 112 * fli.problems.size());
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "FLI (AF11h): %u bytes, %u frames, %ux%u, depth %u, flags %u, speed %u retraces (%.1f frames a second)\n",
                fli.size, fli.frames, fli.width, fli.height, fli.depth, fli.flags, fli.speed,
                fli.speed ? platform::kRetraceHz / fli.speed : 0.0);
  s += buf;
  std::vector<unsigned> torn_at;
  if (budget > 0) {
    torn_at.assign(fli.records.size(), 0);
    for (const TornFrame& t : torn_frames(fli, budget)) torn_at[t.frame] = t.retraces;
  }
  for (size_t r = 0; r < fli.records.size(); ++r) {
    const FliFrame& f = fli.records[r];
    // "frame 3 at 1234: 5678 bytes," or "ring frame at ...".
    if (f.ring) {
      s += "ring frame";
    } else {
      s += "frame ";
      put_number(s, r);
    }
    s += " at ";
    put_number(s, f.offset);
    s += ": ";
    put_number(s, f.size);
    s += " bytes,";
    if (f.chunks.empty()) s += " no chunks (unchanged)";
    for (size_t k = 0; k < f.chunks.size(); ++k) {
      // ", LC 1234 lines 0-199"
      const FliChunk& c = f.chunks[k];
      if (k) s += ',';
      s += ' ';
      s += chunk_name(c.type);
      s += ' ';
      put_number(s, c.size);
      if (!c.detail.empty()) {
        s += ' ';
        s += c.detail;
      }
    }
    if (budget > 0 && !f.chunks.empty()) {
      s += "; " + std::to_string(f.writes) + " pixels written";
      if (torn_at[r]) s += ", half drawn for " + std::to_string(torn_at[r]) + (torn_at[r] == 1 ? " retrace" : " retraces");
    }
    s += '\n';
  }
  if (std::string tearing = describe_tearing(fli, budget); !tearing.empty()) s += "tearing: " + tearing + "\n";
  for (const FliProblem& p : fli.problems) {
    s += "problem: ";
    p.put(s);
    s += '\n';
  }
  return s;
}

}  // namespace vemo::kit
