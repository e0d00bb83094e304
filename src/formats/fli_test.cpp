// The FLI player and its chunk decoders, on small files made for each rule.
//
// Every decoder must read exactly its data and pad byte: a case is followed
// by a marker chunk, and the marker only takes effect when the stream is
// still in step after the case (one byte too many or too few makes the
// marker's header a chunk type the player refuses).
#include "formats/fli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display/vga.h"
#include "platform/device.h"
#include "platform/file.h"
#include "platform/retrace.h"
#include "testkit/memory_files.h"
#include "testkit/testkit.h"

using vemo::platform::device;
using vemo::testkit::ProcessEnded;
using Bytes = std::vector<uint8_t>;

namespace {

void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// A chunk: the 6-byte header and the data as given (pad byte included).
Bytes chunk(uint16_t type, const Bytes& data) {
  Bytes b;
  put32(b, static_cast<uint32_t>(6 + data.size()));
  put16(b, type);
  append(b, data);
  return b;
}

// A chunk whose size field says `size` whatever its data holds.
Bytes sized_chunk(uint16_t type, const Bytes& data, uint32_t size) {
  Bytes b = chunk(type, data);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(size >> (8 * i));
  return b;
}

Bytes frame(const std::vector<Bytes>& chunks, uint16_t magic = 0xF1FA) {
  Bytes body;
  for (const Bytes& c : chunks) append(body, c);
  Bytes b;
  put32(b, static_cast<uint32_t>(16 + body.size()));
  put16(b, magic);
  put16(b, static_cast<uint16_t>(chunks.size()));
  b.resize(16, 0);
  append(b, body);
  return b;
}

// The file header, then the frames as given (a ring frame is just one more
// frame than the count says).
Bytes fli(uint16_t frame_count, uint16_t speed, const std::vector<Bytes>& frames, uint16_t magic = 0xAF11) {
  Bytes b;
  put32(b, 0);
  put16(b, magic);
  put16(b, frame_count);
  put16(b, 320);
  put16(b, 200);
  put16(b, 8);
  put16(b, 0);
  put16(b, speed);
  b.resize(128, 0);
  for (const Bytes& f : frames) append(b, f);
  uint32_t size = static_cast<uint32_t>(b.size());
  std::copy_n(reinterpret_cast<uint8_t*>(&size), 4, b.begin());
  return b;
}

// LC data that writes `value` count times from offset 0 of a row.
Bytes lc_run(uint16_t row, uint8_t count, uint8_t value) {
  Bytes d;
  put16(d, row);
  put16(d, 1);
  d.insert(d.end(), {1, 0, static_cast<uint8_t>(-static_cast<int>(count)), value});
  return d;  // 8 bytes: no pad
}

// Markers that take effect only in step: a COLOR chunk setting entry 255 to
// (1, 2, 3), and an LC chunk writing 77h at offset 0.
const Bytes kPaletteMarker = chunk(11, {1, 0, 255, 1, 1, 2, 3, 0});
const Bytes kScreenMarker = chunk(12, lc_run(0, 1, 0x77));

struct Outcome {
  bool ended = false;
  int status = -1;
  std::string output;
};

Outcome play(const Bytes& file, uint16_t repeat = 1) {
  vemo::testkit::TempDir dir;
  dir.write("anim.fli", file);
  Outcome o;
  vemo::testkit::StdoutCapture out;
  try {
    play_animation(repeat, "anim.fli");
  } catch (const ProcessEnded& e) {
    o.ended = true;
    o.status = e.status;
  }
  o.output = out.take();
  return o;
}

Bytes default_palette() { return Bytes(kDefaultPalette.begin(), kDefaultPalette.end()); }

class FliTest : public vemo::testkit::DisplayTest {
 protected:
  // A picture and a palette of something shown before the animation.
  void show_something() {
    enter_graphics_mode();
    for (uint16_t o = 0; o < 64000; o += 7) device()->screen[o] = 0x42;
    dac_write_index(3);
    dac_write_data(60);
  }
};

TEST_F(FliTest, ColorChunks) {
  struct Entry {
    uint8_t index, r, g, b;
  };
  Bytes all;  // one packet, count 0 = 256 entries, 768 bytes: no pad
  all.insert(all.end(), {1, 0, 0, 0});
  for (int i = 0; i < 768; ++i) all.push_back(static_cast<uint8_t>(i % 61));
  struct Case {
    const char* rule;
    Bytes data;
    std::vector<Entry> set;
  } cases[] = {
      {"skip 16, count 1: entry 16, then a pad byte", {1, 0, 16, 1, 10, 20, 30, 0xEE}, {{16, 10, 20, 30}}},
      {"counts 3 and 2: 21 bytes but the last count is even, so no pad",
       {2, 0, 2, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 1, 2, 6, 6, 6, 7, 7, 7},
       {{2, 1, 1, 1}, {3, 2, 2, 2}, {4, 3, 3, 3}, {6, 6, 6, 6}, {7, 7, 7, 7}}},
      {"skip 250, count 10: the DAC wraps past 255 to 0",
       [] {
         Bytes d{1, 0, 250, 10};
         for (int i = 0; i < 30; ++i) d.push_back(static_cast<uint8_t>(i));
         return d;
       }(),
       {{250, 0, 1, 2}, {251, 3, 4, 5}, {252, 6, 7, 8}, {253, 9, 10, 11}, {254, 12, 13, 14},
        {255, 15, 16, 17}, {0, 18, 19, 20}, {1, 21, 22, 23}, {2, 24, 25, 26}, {3, 27, 28, 29}}},
      {"a packet count of 0 reads two bytes and sets nothing", {0, 0}, {}},
      {"values of 64 and more keep their low 6 bits", {1, 0, 9, 1, 0x40, 0xC5, 0xFF, 0}, {{9, 0, 5, 63}}},
      {"the second packet's skip counts from after the first packet",
       {2, 0, 0, 1, 5, 5, 5, 0, 1, 8, 8, 8, 0}, {{0, 5, 5, 5}, {1, 8, 8, 8}}},
      {"count 0 is 256: all entries, no pad", all, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vemo::platform::use_local_device();
    Outcome o = play(fli(1, 0, {frame({chunk(11, c.data), kScreenMarker})}));
    ASSERT_FALSE(o.ended) << "out of step after the COLOR chunk";
    Bytes expected = default_palette();
    if (&c == &cases[std::size(cases) - 1]) {
      for (int i = 0; i < 768; ++i) expected[i] = static_cast<uint8_t>(i % 61);
    }
    for (const Entry& e : c.set) {
      expected[e.index * 3] = e.r;
      expected[e.index * 3 + 1] = e.g;
      expected[e.index * 3 + 2] = e.b;
    }
    EXPECT_EQ(vemo::testkit::palette_bytes(), expected);
    EXPECT_EQ(device()->screen[0], 0x77) << "the marker after the chunk";
  }
}

TEST_F(FliTest, LcChunks) {
  struct Write {
    uint32_t offset, count;
    uint8_t value;
  };
  auto data = [](std::initializer_list<uint8_t> head, size_t literal = 0, uint8_t first = 0,
                 std::initializer_list<uint8_t> tail = {}) {
    Bytes d(head);
    for (size_t i = 0; i < literal; ++i) d.push_back(static_cast<uint8_t>(first + i));
    d.insert(d.end(), tail);
    return d;
  };
  struct Case {
    const char* rule;
    Bytes data;
    std::vector<Write> writes;  // runs of one value; literal runs below
    uint32_t literal_at = 0, literal_count = 0;
    uint8_t literal_first = 0;
  } cases[] = {
      {"line 199, skip 10, size -3: columns 10-12 of row 199; 8 bytes, no pad",
       {199, 0, 1, 0, 1, 10, 0xFD, 5}, {{199 * 320 + 10, 3, 5}}},
      {"one line with no packets changes nothing; 5 bytes, then a pad", {0, 0, 1, 0, 0, 0xEE}, {}},
      {"size 0 takes one byte and writes nothing; the next packet goes on from the skip",
       {0, 0, 1, 0, 2, 3, 0, 9, 2, 0xFF, 7, 0xEE}, {{5, 1, 7}}},
      {"a literal of size 100 from column 255 runs on into row 1; the next line still starts at row 1",
       data({0, 0, 2, 0, 1, 255, 100}, 100, 1, {1, 50, 0xFF, 0xAA, 0xEE}), {{320 + 50, 1, 0xAA}}, 255, 100, 1},
      {"first line 200 writes at 64000 and above, never shown", {200, 0, 1, 0, 1, 0, 0xFB, 3}, {{64000, 5, 3}}},
      {"a run past 65535 wraps to the top of the window",
       {204, 0, 1, 0, 2, 255, 0xFF, 8, 0, 0xFE, 6, 0xEE}, {{65280 + 255, 1, 8}, {0, 2, 6}}},
      {"size -128 writes 128 pixels", {3, 0, 1, 0, 1, 0, 0x80, 4}, {{960, 128, 4}}},
      {"an odd literal makes the data odd: a pad", data({0, 0, 1, 0, 1, 4, 2}, 2, 0x30, {0xEE}), {}, 4, 2, 0x30},
      {"line count 0 reads the two fields only", {9, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vemo::platform::use_local_device();
    Outcome o = play(fli(1, 0, {frame({chunk(12, c.data), kPaletteMarker})}));
    ASSERT_FALSE(o.ended) << "out of step after the LC chunk";
    Bytes expected(65536, 0);
    for (uint32_t i = 0; i < c.literal_count; ++i)
      expected[c.literal_at + i] = static_cast<uint8_t>(c.literal_first + i);
    for (const Write& w : c.writes)
      for (uint32_t i = 0; i < w.count; ++i) expected[(w.offset + i) % 65536] = w.value;
    EXPECT_EQ(Bytes(device()->screen, device()->screen + 65536), expected);
    EXPECT_EQ(palette_entry(255)[2], 3) << "the marker after the chunk";
  }
}

// BRUN data of 200 lines, each the packets given.
Bytes brun(const std::vector<Bytes>& lines, bool pad) {
  Bytes d;
  for (int i = 0; i < 200; ++i) append(d, lines[std::min<size_t>(i, lines.size() - 1)]);
  if (pad) d.push_back(0xEE);
  return d;
}

TEST_F(FliTest, BrunChunks) {
  const Bytes three_runs{3, 127, 1, 127, 2, 66, 3};  // 7 bytes, 320 pixels
  const Bytes fours{3, 127, 4, 127, 4, 66, 4};
  auto row_of_three_runs = [](Bytes& s, uint32_t at) {
    for (uint32_t i = 0; i < 320; ++i) s[at + i] = i < 127 ? 1 : i < 254 ? 2 : 3;
  };
  struct Case {
    const char* rule;
    Bytes data;
    Bytes screen;
  } cases[] = {
      {"runs 127 x 1, 127 x 2, 66 x 3 fill a row; 1400 bytes, no pad", brun({three_runs}, false),
       [&] {
         Bytes s(65536, 0);
         for (uint32_t y = 0; y < 200; ++y) row_of_three_runs(s, y * 320);
         return s;
       }()},
      {"a first line of 319 pixels moves every later line one pixel left; 1400 bytes, no pad",
       brun({{3, 127, 1, 127, 2, 65, 3}, fours}, false),
       [&] {
         Bytes s(65536, 0);
         for (uint32_t i = 0; i < 319; ++i) s[i] = i < 127 ? 1 : i < 254 ? 2 : 3;
         for (uint32_t i = 319; i < 319 + 199 * 320; ++i) s[i] = 4;
         return s;  // byte 63999 is never reached
       }()},
      {"size -3 takes three literal bytes, size 0 takes none; odd data, a pad",
       brun({{3, 0xFD, 7, 8, 9, 0, 127, 5}, {3, 127, 4, 127, 4, 63, 4}, fours}, true),
       [&] {
         Bytes s(65536, 0);
         s[0] = 7, s[1] = 8, s[2] = 9;
         for (uint32_t i = 3; i < 130; ++i) s[i] = 5;
         for (uint32_t i = 130; i < 130 + 317; ++i) s[i] = 4;
         for (uint32_t i = 130 + 317; i < 130 + 317 + 198 * 320; ++i) s[i] = 4;
         return s;
       }()},
      {"lines with no packets draw nothing", brun({{0}}, false), Bytes(65536, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vemo::platform::use_local_device();
    Outcome o = play(fli(1, 0, {frame({chunk(15, c.data), kPaletteMarker})}));
    ASSERT_FALSE(o.ended) << "out of step after the BRUN chunk";
    EXPECT_EQ(Bytes(device()->screen, device()->screen + 65536), c.screen);
    EXPECT_EQ(palette_entry(255)[2], 3) << "the marker after the chunk";
  }
}

// Lines in the middle of the screen with plenty of data after them, as real
// animations have, are drawn without the checks; every packet must still
// write exactly its pixels and leave the bytes around it as they were.
TEST_F(FliTest, PacketsInTheMiddleOfTheScreenWriteOnlyTheirPixels) {
  const int lengths[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 63, 64, 65, 96, 97, 127, 128};
  const int n_lengths = static_cast<int>(std::size(lengths));
  Bytes screen(65536);
  for (uint32_t i = 0; i < screen.size(); ++i) screen[i] = static_cast<uint8_t>(0x80 | (i * 13 + i / 320));
  Bytes expected;
  struct Case {
    const char* what;
    uint16_t type;
  } cases[] = {{"LC", 12}, {"BRUN", 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data;
    expected = screen;
    uint8_t value = 1;
    // LC: lines 20 to 139, 16 packets each, of every length in turn, a
    // literal then a run, with skips of 0 to 4 and, now and then, a packet
    // of size 0 (its byte read, nothing written). BRUN: 200 lines of the
    // same packets without the skips, each line going on where the one
    // before ended.
    const int first_line = 20, lines = c.type == 12 ? 120 : 200;
    uint16_t at = 0;
    if (c.type == 12) {
      put16(data, first_line);
      put16(data, lines);
    }
    int k = 0;
    for (int line = 0; line < lines; ++line) {
      if (c.type == 12) at = static_cast<uint16_t>((first_line + line) * 320);
      // BRUN lines stay short enough to keep inside the window.
      const int packets = c.type == 12 ? 16 : 3;
      data.push_back(static_cast<uint8_t>(packets));
      for (int i = 0; i < packets; ++i, ++k) {
        const int n = c.type == 12 ? lengths[k % n_lengths] : lengths[k % 9];
        const bool literal = (k / n_lengths + k) % 2 == 0 && n < 128;  // a literal has at most 127
        if (c.type == 12) {
          const uint8_t skip = static_cast<uint8_t>(k % 5);
          data.push_back(skip);
          at = static_cast<uint16_t>(at + skip);
          if (k % 37 == 0) {
            data.insert(data.end(), {0, 0x55});  // size 0 and its byte
            continue;
          }
          data.push_back(static_cast<uint8_t>(literal ? n : -n));
        } else {
          data.push_back(static_cast<uint8_t>(literal ? -n : n));
        }
        for (int j = 0; j < n; ++j) {
          if (literal || j == 0) data.push_back(value);
          expected[static_cast<uint16_t>(at + j)] = value;
          if (literal) ++value;
        }
        if (!literal) ++value;
        at = static_cast<uint16_t>(at + n);
      }
    }
    if (data.size() & 1) data.push_back(0xEE);
    vemo::platform::use_local_device();
    vemo::testkit::TempDir dir;
    // The first frame puts the pattern on the screen with a COPY chunk.
    dir.write("anim.fli", fli(2, 0, {frame({chunk(16, Bytes(screen.begin(), screen.begin() + 64000))}),
                                      frame({chunk(c.type, data), kPaletteMarker})}));
    try {
      play_animation(1, "anim.fli");
    } catch (const ProcessEnded&) {
      ADD_FAILURE() << "out of step after the chunk";
    }
    EXPECT_EQ(palette_entry(255)[2], 3) << "the marker after the chunk";
    Bytes shown(device()->screen, device()->screen + 64000);
    EXPECT_EQ(shown, Bytes(expected.begin(), expected.begin() + 64000));
  }
}

TEST_F(FliTest, CopyAndBlackReadNoPad) {
  Bytes picture(64000);
  for (uint32_t i = 0; i < 64000; ++i) picture[i] = static_cast<uint8_t>(i * 7 + i / 320);
  // frame 0: COPY, then the marker; frame 1: BLACK, then the marker again.
  Bytes file = fli(2, 1, {frame({chunk(16, picture), kPaletteMarker}), frame({chunk(13, {}), kScreenMarker})});
  std::vector<Bytes> shown;
  auto observe = [](const vemo::platform::DeviceState& d, void* user) {
    static_cast<std::vector<Bytes>*>(user)->emplace_back(d.screen, d.screen + 64000);
  };
  vemo::platform::set_retrace_observer(observe, &shown);
  Outcome o = play(file);
  ASSERT_FALSE(o.ended);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], picture) << "COPY: 64000 bytes straight into Screen";
  Bytes black(64000, 0);
  black[0] = 0x77;
  EXPECT_EQ(shown[1], black) << "BLACK reads nothing; the marker follows its header";
  EXPECT_EQ(palette_entry(255)[0], 1);
}

TEST_F(FliTest, SizeFieldsAreNotUsedWhileTheLayoutsLeadToHeaders) {
  // The same frames with every frame and chunk size field set to nonsense.
  Bytes picture(64000, 0x19);
  Bytes file = fli(2, 1, {frame({chunk(16, picture)}), frame({chunk(12, lc_run(1, 4, 9)), kPaletteMarker})});
  size_t at = 128;
  for (int f = 0; f < 2; ++f) {
    uint32_t frame_size = file[at] | file[at + 1] << 8 | file[at + 2] << 16;
    std::fill_n(file.begin() + at, 4, 0xFF);
    size_t c = at + 16;
    while (c < at + frame_size) {
      uint32_t chunk_size = file[c] | file[c + 1] << 8 | file[c + 2] << 16;
      std::fill_n(file.begin() + c, 4, 0x01);
      c += chunk_size;
    }
    at += frame_size;
  }
  Outcome o = play(file);
  ASSERT_FALSE(o.ended);
  EXPECT_EQ(device()->screen[320 + 3], 9);
  EXPECT_EQ(device()->screen[320 + 4], 0x19);
  EXPECT_EQ(palette_entry(255)[1], 2);
}

TEST_F(FliTest, WhereTheLayoutsLoseTheWayTheSizeFieldsShowIt) {
  // Each case is followed by both markers (entry 255 := 1, 2, 3; 77h at
  // offset 0); the chunk's size field, and the frame's, are as given.
  Bytes picture(64000);
  for (uint32_t i = 0; i < 64000; ++i) picture[i] = static_cast<uint8_t>(1 + i % 251);
  Bytes brun_data;  // 199 lines of three runs, one ending in 66 literal 9s: 1465 bytes, no pad
  for (int i = 0; i < 199; ++i) append(brun_data, {3, 127, 1, 127, 2, 66, 3});
  append(brun_data, {3, 127, 1, 127, 2, 0xBE});
  brun_data.insert(brun_data.end(), 66, 9);
  const Bytes two_lines{1, 0, 2, 0, 1, 0, 0xFD, 7, 1, 0, 0xFD, 8};  // rows 1 and 2, three pixels each
  // From row 1: a line of three packets, the middle one of size 0, far from
  // the end of the data, then 40 lines of 8 literal pixels each.
  Bytes zero_mid_line{1, 0, 41, 0, 3, 2, 1, 0x41, 3, 0, 4, 2, 0x42, 0x43};
  std::vector<std::pair<uint32_t, uint8_t>> zero_mid_line_pixels{{322, 0x41}, {330, 0x42}, {331, 0x43}};
  for (uint32_t line = 0; line < 40; ++line) {
    append(zero_mid_line, {1, 0, 8});
    for (uint32_t i = 0; i < 8; ++i) {
      zero_mid_line.push_back(static_cast<uint8_t>(10 + line));
      zero_mid_line_pixels.emplace_back((2 + line) * 320 + i, static_cast<uint8_t>(10 + line));
    }
  }
  struct Case {
    const char* rule;
    std::vector<Bytes> frames;
    bool ends;
    std::vector<std::pair<uint32_t, uint8_t>> pixels;   // besides the screen marker
    std::vector<std::pair<uint8_t, Bytes>> colours;     // besides the palette marker
  } cases[] = {
      {"COLOR of two packets, the last count even, padded by its length: on after the pad",
       {frame({sized_chunk(11, {2, 0, 2, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 1, 2, 6, 6, 6, 7, 7, 7, 0}, 6 + 22),
               kPaletteMarker, kScreenMarker})},
       false, {}, {{2, {1, 1, 1}}, {3, {2, 2, 2}}, {4, {3, 3, 3}}, {6, {6, 6, 6}}, {7, {7, 7, 7}}}},
      {"COLOR with an odd last count and no pad byte",
       {frame({sized_chunk(11, {1, 0, 16, 1, 10, 20, 30}, 6 + 7), kPaletteMarker, kScreenMarker})}, false, {},
       {{16, {10, 20, 30}}}},
      {"COLOR longer than its packets: on where its size ends",
       {frame({sized_chunk(11, {1, 0, 0, 1, 9, 9, 9, 0, 5, 5, 5, 5, 5, 5, 5, 5}, 6 + 16), kPaletteMarker,
               kScreenMarker})},
       false, {}, {{0, {9, 9, 9}}, {1, Bytes(kDefaultPalette.begin() + 3, kDefaultPalette.begin() + 6)}}},
      {"LC with odd data and no pad byte",
       {frame({sized_chunk(12, {1, 0, 1, 0, 1, 4, 2, 0x31, 0x32}, 6 + 9), kPaletteMarker, kScreenMarker})}, false,
       {{324, 0x31}, {325, 0x32}}, {}},
      {"BRUN with odd data and no pad byte", {frame({sized_chunk(15, brun_data, 6 + 1465), kPaletteMarker, kScreenMarker})},
       false, {}, {}},
      {"LC whose packets of size 0 carry no data byte, in step with its size field",
       {frame({sized_chunk(12, {1, 0, 1, 0, 3, 255, 0, 45, 0, 10, 0xFE, 5}, 6 + 12), kPaletteMarker, kScreenMarker})},
       false, {{320 + 310, 5}, {320 + 311, 5}}, {}},
      {"LC whose packets of size 0 carry no data byte, one in the middle of a long chunk",
       {frame({sized_chunk(12, zero_mid_line, static_cast<uint32_t>(6 + zero_mid_line.size())), kPaletteMarker,
               kScreenMarker})},
       false, zero_mid_line_pixels, {}},
      {"LC that reads past its size field is drawn only as far as it",
       {frame({sized_chunk(12, Bytes(two_lines.begin(), two_lines.begin() + 8), 6 + 8), kPaletteMarker,
               kScreenMarker})},
       false, {{320, 7}, {321, 7}, {322, 7}}, {}},
      {"COPY whose size field ends early, at the next header: only the bytes before it",
       {frame({sized_chunk(16, Bytes(picture.begin(), picture.begin() + 1000), 6 + 1000), kPaletteMarker,
               kScreenMarker})},
       false, {{1, 2}, {999, picture[999]}, {1000, 0}}, {}},
      {"a frame whose size passes bytes after its chunks: the next frame from there",
       {[] {
          Bytes f = frame({kPaletteMarker});
          f.insert(f.end(), 10, 0xEE);
          f[0] = static_cast<uint8_t>(f.size());
          return f;
        }(),
        frame({kScreenMarker})},
       false, {}, {}},
      {"the file's last chunk, odd without a pad byte: the end of the file is where it ends",
       {frame({kPaletteMarker, kScreenMarker, sized_chunk(12, {1, 0, 1, 0, 1, 4, 2, 0x31, 0x32}, 6 + 9)})}, false,
       {{324, 0x31}, {325, 0x32}}, {}},
      {"neither the layout nor the size field leads to a header: the process ends",
       {frame({sized_chunk(11, {1, 0, 16, 1, 10, 20, 30}, 6 + 9), kPaletteMarker, kScreenMarker})}, true, {},
       {{16, {10, 20, 30}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vemo::platform::use_local_device();
    Bytes file = fli(static_cast<uint16_t>(c.frames.size()), 1, c.frames);
    Outcome o = play(file);
    EXPECT_EQ(o.ended, c.ends);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(retrace_count(), c.ends ? 0 : c.frames.size());
    Bytes screen(64000, 0);
    if (&c == &cases[4]) {
      for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 320; ++x) screen[y * 320 + x] = x < 127 ? 1 : x < 254 ? 2 : y < 199 ? 3 : 9;
    }
    if (&c == &cases[8]) std::copy_n(picture.begin(), 1000, screen.begin());
    for (auto [at, v] : c.pixels) screen[at] = v;
    Bytes palette = default_palette();
    for (const auto& [entry, rgb] : c.colours) std::copy(rgb.begin(), rgb.end(), palette.begin() + entry * 3);
    if (!c.ends) {
      screen[0] = 0x77;
      palette[255 * 3] = 1, palette[255 * 3 + 1] = 2, palette[255 * 3 + 2] = 3;
    }
    EXPECT_EQ(vemo::testkit::visible_screen(), screen);
    EXPECT_EQ(vemo::testkit::palette_bytes(), palette);
  }
}

// The first bytes of Screen after each frame: what the viewer saw.
struct FrameLog {
  std::vector<Bytes> heads;
  uint16_t speed = 1;
  uint64_t retraces = 0;
};
void log_frame(const vemo::platform::DeviceState& d, void* user) {
  auto* log = static_cast<FrameLog*>(user);
  if (log->retraces++ % log->speed == 0) log->heads.emplace_back(d.screen, d.screen + 12);
}

TEST_F(FliTest, PassesSpeedAndEmptyFrames) {
  const Bytes f0 = frame({chunk(12, lc_run(0, 10, 0x11))});
  const Bytes f1 = frame({chunk(12, lc_run(0, 5, 0x22))});
  const Bytes empty = frame({});
  const Bytes ring = frame({chunk(12, lc_run(0, 12, 0x33))});
  auto head = [](std::initializer_list<std::pair<int, uint8_t>> runs) {
    Bytes h;
    for (auto [n, v] : runs) h.insert(h.end(), n, v);
    h.resize(12, 0);
    return h;
  };
  struct Case {
    const char* rule;
    uint16_t repeat, speed;
    std::vector<Bytes> frames;
    uint16_t count;
    std::vector<Bytes> seen;  // after each frame
    uint64_t retraces;
  } cases[] = {
      {"one pass: the counted frames, never the ring frame", 1, 2, {f0, f1, ring}, 2,
       {head({{10, 0x11}}), head({{5, 0x22}, {5, 0x11}})}, 4},
      {"the second pass starts again at the first frame", 2, 1, {f0, f1, ring}, 2,
       {head({{10, 0x11}}), head({{5, 0x22}, {5, 0x11}}), head({{10, 0x11}}), head({{5, 0x22}, {5, 0x11}})}, 4},
      {"a frame with no chunks draws nothing and is still waited", 1, 3, {f1, empty, f0}, 3,
       {head({{5, 0x22}}), head({{5, 0x22}}), head({{10, 0x11}})}, 9},
      {"repeat 0 draws nothing and waits nothing", 0, 1, {f0, f1}, 2, {}, 0},
      {"speed 0: no waits at all", 3, 0, {f0, f1}, 2, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vemo::platform::use_local_device();
    show_something();
    FrameLog log;
    log.speed = std::max<uint16_t>(c.speed, 1);
    vemo::platform::set_retrace_observer(log_frame, &log);
    Outcome o = play(fli(c.count, c.speed, c.frames), c.repeat);
    vemo::platform::set_retrace_observer(nullptr, nullptr);
    EXPECT_FALSE(o.ended);
    EXPECT_EQ(log.heads, c.seen);
    EXPECT_EQ(retrace_count(), c.retraces);
    EXPECT_EQ(display_mode(), kMode13h);
    EXPECT_EQ(animation_stream, nullptr) << "the file is closed on return";
    if (c.repeat == 0) {
      // The mode set still happens: black screen, default palette.
      EXPECT_EQ(vemo::testkit::visible_screen(), Bytes(64000, 0));
      EXPECT_EQ(vemo::testkit::palette_bytes(), default_palette());
    }
  }
  // Speed 0 still draws: the last frame of the last pass stays.
  EXPECT_EQ(Bytes(device()->screen, device()->screen + 12), head({{5, 0x22}, {5, 0x11}}));
}

// At a costed speed the retraces that the drawing's own accesses make pass
// fall inside LC and BRUN chunks: each must show, and publish, exactly the
// pixels written before it, one access a pixel in packet order, whatever
// the packet sizes and wherever the budget ends.
struct PixelWrite {
  uint16_t offset;
  uint8_t value;
};

// An LC chunk of literal and run packets of every length class (1 to 128
// pixels) with skips between them, a line of each from row 204 (offset
// 65280) on, so that the first line runs past 65535 into the top of the
// window, and the writes it makes in order.
void lc_of_every_length(Bytes& data, std::vector<PixelWrite>& writes, bool runs_first) {
  const int lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 127};
  put16(data, 204);
  put16(data, 3);
  uint8_t value = 1;
  uint16_t line_start = static_cast<uint16_t>(204 * 320);
  for (int l = 0; l < 2; ++l) {
    const int line = runs_first ? 1 - l : l;  // 0: literals, 1: runs
    uint16_t at = line_start;
    data.push_back(std::size(lengths));
    for (int n : lengths) {
      data.push_back(1);  // skip
      at = static_cast<uint16_t>(at + 1);
      data.push_back(static_cast<uint8_t>(line == 0 ? n : -n));
      for (int i = 0; i < n; ++i) {
        if (line == 0 || i == 0) data.push_back(value);
        writes.push_back({static_cast<uint16_t>(at + i), value});
        if (line == 0) ++value;
      }
      if (line == 1) ++value;
      at = static_cast<uint16_t>(at + n);
    }
    line_start = static_cast<uint16_t>(line_start + 320);
  }
  // One run of 128.
  data.insert(data.end(), {1, 0, 0x80, 0x99});
  for (int i = 0; i < 128; ++i) writes.push_back({static_cast<uint16_t>(line_start + i), 0x99});
  if (data.size() & 1) data.push_back(0xEE);
}

TEST_F(FliTest, EveryRetraceInsideAChunkShowsThePixelsWrittenBeforeIt) {
  std::vector<PixelWrite> writes, writes_runs_first;
  Bytes lc, lc_runs_first;
  lc_of_every_length(lc, writes, false);
  lc_of_every_length(lc_runs_first, writes_runs_first, true);
  // A BRUN picture of 200 lines: runs and literals of several lengths.
  Bytes line{4, 37, 3, 0xF6, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 1, 9, 0xEF};
  for (int i = 0; i < 17; ++i) line.push_back(static_cast<uint8_t>(i + 20));
  const Bytes brun_data = brun({line}, false);
  std::vector<PixelWrite> brun_writes;
  for (int y = 0; y < 200; ++y) {
    for (int i = 0; i < 37; ++i) brun_writes.push_back({0, 3});
    for (int i = 0; i < 10; ++i) brun_writes.push_back({0, static_cast<uint8_t>(40 + i)});
    brun_writes.push_back({0, 9});
    for (int i = 0; i < 17; ++i) brun_writes.push_back({0, static_cast<uint8_t>(i + 20)});
  }
  // The lines are 65 pixels long, each going on where the one before ended.
  for (size_t i = 0; i < brun_writes.size(); ++i) brun_writes[i].offset = static_cast<uint16_t>(i);
  struct Case {
    const char* what;
    Bytes data;
    uint16_t type;
    const std::vector<PixelWrite>* writes;
  } chunks[] = {{"LC", lc, 12, &writes},
                {"LC, runs first", lc_runs_first, 12, &writes_runs_first},
                {"BRUN", brun_data, 15, &brun_writes}};
  struct Check {
    const std::vector<PixelWrite>* writes;
    int64_t speed;
    Bytes expected;
    Bytes shown = Bytes(64000, 0);  // the last frame published
    size_t applied = 0;
    uint64_t retraces = 0;
    std::vector<std::string> faults;
  };
  for (const Case& c : chunks) {
    for (int64_t speed : {1, 2, 3, 7, 16, 17, 100, 127, 128, 129, 1000, 30000}) {
      SCOPED_TRACE(std::string(c.what) + " at speed " + std::to_string(speed));
      vemo::platform::use_local_device();
      device()->consumer_attached = 1;
      Check check{c.writes, speed, Bytes(65536, 0), Bytes(64000, 0), 0, 0, {}};
      vemo::platform::set_retrace_observer(
          [](const vemo::platform::DeviceState& d, void* user) {
            auto* k = static_cast<Check*>(user);
            // The first retrace holds the frame before, which draws nothing.
            if (++k->retraces > 1) {
              for (int64_t i = 0; i < k->speed && k->applied < k->writes->size(); ++i, ++k->applied)
                k->expected[(*k->writes)[k->applied].offset] = (*k->writes)[k->applied].value;
            }
            // A frame that repeats the one before carries no pixels.
            const vemo::platform::Frame* f = vemo::platform::next_frame(device());
            if (f && !f->repeat) k->shown.assign(f->pixels, f->pixels + 64000);
            if (k->faults.size() < 3) {
              if (!std::equal(d.screen, d.screen + 65536, k->expected.begin()))
                k->faults.push_back("retrace " + std::to_string(k->retraces) + ": the screen is not the writes so far");
              else if (!f || !std::equal(k->shown.begin(), k->shown.end(), k->expected.begin()))
                k->faults.push_back("retrace " + std::to_string(k->retraces) + ": the published frame is not it");
            }
            vemo::platform::release_frame(device());
          },
          &check);
      device()->speed = speed;
      // A frame that changes only the palette, then the chunk's frame. Each
      // is held one retrace, the chunk's showing the rest of its pixels, and
      // only its pixels can make that picture new.
      Outcome o = play(fli(2, 1, {frame({kPaletteMarker}), frame({chunk(c.type, c.data)})}));
      vemo::platform::set_retrace_observer(nullptr, nullptr);
      ASSERT_FALSE(o.ended) << "out of step after the chunk";
      EXPECT_EQ(palette_entry(255)[2], 3);
      EXPECT_EQ(check.faults, std::vector<std::string>{});
      EXPECT_EQ(check.retraces, c.writes->size() / speed + 2) << "one retrace every `speed` pixels, and the waits";
      EXPECT_EQ(check.applied, c.writes->size());
    }
  }
}

TEST_F(FliTest, FailedTestsEndTheProcessSilently) {
  const Bytes drawn = chunk(12, lc_run(2, 3, 0x5A));
  auto bad_type = [&](uint16_t type) { return fli(1, 1, {frame({drawn, chunk(type, {0, 0, 0, 0})})}); };
  struct Case {
    const char* rule;
    Bytes file;
    bool display_untouched;  // else mode 13h with what was drawn so far
    uint64_t retraces;
  } cases[] = {
      {"chunk type 10 is refused", bad_type(10), false, 0},
      {"chunk type 14 is refused before the table is consulted", bad_type(14), false, 0},
      {"chunk type 17 is refused", bad_type(17), false, 0},
      {"chunk type 0 is refused", bad_type(0), false, 0},
      {"chunk type FFFFh is refused (compared unsigned)", bad_type(0xFFFF), false, 0},
      {"a wrong frame magic ends at the start of that frame",
       fli(2, 1, {frame({drawn}), frame({chunk(13, {})}, 0xF1FB)}), false, 1},
      {"the FLC magic AF12h: display untouched", fli(1, 1, {frame({drawn})}, 0xAF12), true, 0},
      {"a magic of 0: display untouched", fli(1, 1, {frame({drawn})}, 0), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vemo::platform::use_local_device();
    show_something();
    Bytes screen = vemo::testkit::visible_screen();
    Bytes palette = vemo::testkit::palette_bytes();
    Outcome o = play(c.file);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output, "") << "no message";
    EXPECT_EQ(retrace_count(), c.retraces);
    EXPECT_EQ(animation_stream, nullptr) << "the file is closed before the process ends";
    EXPECT_EQ(display_mode(), kMode13h);
    if (c.display_untouched) {
      EXPECT_EQ(vemo::testkit::visible_screen(), screen);
      EXPECT_EQ(vemo::testkit::palette_bytes(), palette);
    } else {
      Bytes expected(64000, 0);
      std::fill_n(expected.begin() + 640, 3, 0x5A);
      EXPECT_EQ(vemo::testkit::visible_screen(), expected) << "what was drawn stays";
      EXPECT_EQ(vemo::testkit::palette_bytes(), default_palette());
    }
  }
}

TEST_F(FliTest, AWrongMagicLeavesTextModeAlone) {
  ASSERT_EQ(display_mode(), kModeText);
  Outcome o = play(fli(1, 1, {frame({})}, 0xAF12));
  EXPECT_TRUE(o.ended);
  EXPECT_EQ(display_mode(), kModeText);
  EXPECT_EQ(bios_video_mode(), kModeText);
}

TEST_F(FliTest, AFileThatEndsEarlyEndsTheProcessSilently) {
  Bytes picture(64000);
  for (uint32_t i = 0; i < 64000; ++i) picture[i] = static_cast<uint8_t>(1 + i % 200);
  Bytes lc = lc_run(1, 40, 0x61);
  Bytes colors{1, 0, 0, 2, 1, 2, 3, 4, 5, 6};
  // frame 0: an LC line; frame 1: COLOR, a BRUN, an odd LC (pad), a COPY.
  Bytes brun_data = brun({{3, 127, 1, 127, 2, 66, 3}}, false);
  Bytes odd_lc{0, 0, 1, 0, 1, 0, 2, 0x71, 0x72, 0xEE};
  Bytes f0 = frame({chunk(12, lc)});
  Bytes f1 = frame({chunk(11, colors), chunk(15, brun_data), chunk(12, odd_lc), chunk(16, picture)});
  Bytes file = fli(2, 1, {f0, f1});
  const size_t frame1 = 128 + f0.size();
  const size_t color_data = frame1 + 16 + 6;
  const size_t brun_at = color_data + colors.size() + 6;
  const size_t odd_lc_at = brun_at + brun_data.size() + 6;
  const size_t copy_at = odd_lc_at + odd_lc.size() + 6;
  ASSERT_EQ(copy_at + 64000, file.size());

  struct Case {
    const char* rule;
    size_t length;
    bool display_untouched;
  } cases[] = {
      {"empty file", 0, true},
      {"inside the file header", 100, true},
      {"after the header, before the first frame", 128, false},
      {"inside a frame header", frame1 + 9, false},
      {"inside a chunk header", frame1 + 16 + 3, false},
      {"inside a COLOR packet", color_data + 7, false},
      {"inside a BRUN line, after 100 whole lines", brun_at + 701, false},
      {"before the pad byte", odd_lc_at + odd_lc.size() - 1, false},
      {"inside the COPY data", copy_at + 1000, false},
      {"one byte short of the end", file.size() - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Bytes cut(file.begin(), file.begin() + static_cast<long>(c.length));
    vemo::platform::use_local_device();
    show_something();
    Bytes before = vemo::testkit::visible_screen();
    Outcome o = play(cut);
    EXPECT_TRUE(o.ended);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output, "") << "no message";
    EXPECT_EQ(animation_stream, nullptr);
    Bytes shown = vemo::testkit::visible_screen();
    if (c.display_untouched) {
      EXPECT_EQ(shown, before);
      continue;
    }
    EXPECT_EQ(display_mode(), kMode13h);
    Bytes expected(64000, 0);
    if (c.length >= 128 + 16 + 6 + lc.size()) std::fill_n(expected.begin() + 320, 40, 0x61);
    // BRUN lines of 7 bytes each are drawn as long as they are whole.
    size_t brun_lines = c.length > brun_at ? std::min<size_t>(200, (c.length - brun_at) / 7) : 0;
    for (uint32_t i = 0; i < brun_lines * 320; ++i) expected[i] = (i % 320) < 127 ? 1 : (i % 320) < 254 ? 2 : 3;
    if (c.length >= odd_lc_at + 9) expected[0] = 0x71, expected[1] = 0x72;
    // The COPY bytes that arrived stay; nothing past them is drawn.
    if (c.length > copy_at) std::copy_n(picture.begin(), c.length - copy_at, expected.begin());
    EXPECT_EQ(shown, expected);
    // Colours are set as their bytes arrive.
    Bytes palette = default_palette();
    if (c.length >= color_data + 7) palette[0] = 1, palette[1] = 2, palette[2] = 3;
    if (c.length >= color_data + 10) palette[3] = 4, palette[4] = 5, palette[5] = 6;
    EXPECT_EQ(vemo::testkit::palette_bytes(), palette);
  }
}

TEST_F(FliTest, AFileThatCannotBeOpenedIsNamed) {
  vemo::testkit::TempDir dir;
  show_something();
  vemo::testkit::StdoutCapture out;
  int status = -1;
  try {
    play_animation(1, "vemodata.347");
  } catch (const ProcessEnded& e) {
    status = e.status;
  }
  std::string text = out.take();
  EXPECT_EQ(status, 0);
  EXPECT_NE(text.find("vemodata.347"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line";
  EXPECT_EQ(display_mode(), kModeText);
}

}  // namespace

// A file served from memory (a stream with no descriptor, which keeps its
// own buffer) plays as the same bytes on disk do: the same frames at the same
// retraces, the same display, the same end. Cut at many places, so that the
// reader meets the end of the file in every kind of read.
TEST_F(FliTest, AFileInMemoryPlaysAsTheSameFileOnDisk) {
  Bytes picture(64000);
  for (uint32_t i = 0; i < 64000; ++i) picture[i] = static_cast<uint8_t>(1 + i % 253);
  Bytes colors{1, 0, 0, 2, 1, 2, 3, 4, 5, 6};
  Bytes odd_lc{0, 0, 1, 0, 1, 0, 2, 0x71, 0x72, 0xEE};
  // The last frame's LC chunk has a size field that leads past the end of
  // the file, and a COPY whose size field says less than its data.
  Bytes file = fli(4, 2,
                   {frame({chunk(12, lc_run(1, 40, 0x61))}),
                    frame({chunk(11, colors), chunk(15, brun({{3, 127, 1, 127, 2, 66, 3}}, false)),
                           chunk(12, odd_lc), chunk(16, picture)}),
                    frame({sized_chunk(16, picture, 1000), kPaletteMarker}),
                    frame({sized_chunk(12, lc_run(2, 9, 0x33), 0xFFFF), kScreenMarker})});
  std::vector<size_t> lengths{0, 1, 127, 128, 129, 150, file.size() - 1, file.size()};
  for (size_t n = 200; n < file.size(); n += 4999) lengths.push_back(n);

  struct Played {
    Outcome outcome;
    Bytes screen, palette;
    uint64_t tick;
    std::vector<std::string> frames;
  };
  auto play_from = [](const Bytes& bytes, bool in_memory) {
    vemo::platform::use_local_device();
    Played p;
    vemo::testkit::PublishedFrames frames;
    if (in_memory) {
      vemo::platform::serve_from_memory("anim.fli", bytes.data(), bytes.size());
      vemo::testkit::StdoutCapture out;
      try {
        play_animation(1, "anim.fli");
      } catch (const ProcessEnded& e) {
        p.outcome.ended = true;
        p.outcome.status = e.status;
      }
      p.outcome.output = out.take();
      vemo::platform::serve_from_memory(nullptr, nullptr, 0);
      EXPECT_EQ(vemo::platform::memory_streams_open(), 0);
    } else {
      p.outcome = play(bytes);
    }
    p.screen.assign(device()->screen, device()->screen + sizeof device()->screen);
    p.palette = vemo::testkit::palette_bytes();
    p.tick = device()->tick;
    for (const auto& r : frames.retraces()) p.frames.push_back(std::to_string(r.tick) + " " + r.pixels_crc);
    EXPECT_EQ(frames.stale(), std::vector<std::string>{});
    return p;
  };
  for (size_t n : lengths) {
    SCOPED_TRACE("the first " + std::to_string(n) + " bytes");
    Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
    Played disk = play_from(cut, false);
    Played memory = play_from(cut, true);
    EXPECT_EQ(memory.outcome.ended, disk.outcome.ended);
    EXPECT_EQ(memory.outcome.status, disk.outcome.status);
    EXPECT_EQ(memory.outcome.output, disk.outcome.output);
    EXPECT_EQ(memory.tick, disk.tick);
    EXPECT_EQ(memory.frames, disk.frames);
    EXPECT_TRUE(memory.screen == disk.screen);
    EXPECT_EQ(memory.palette, disk.palette);
    if (n == file.size()) {
      EXPECT_FALSE(disk.outcome.ended) << "the whole file plays to its end";
      EXPECT_GE(disk.frames.size(), 8u);
    }
  }
}
