#include "formats/pcx.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "display/vga.h"
#include "fixture_show.h"
#include "platform/device.h"
#include "platform/retrace.h"
#include "testkit/testkit.h"

using vemo::testkit::memory_stream;
using vemo::testkit::palette_bytes;
using vemo::testkit::ProcessEnded;
using vemo::testkit::StdoutCapture;
using vemo::testkit::visible_screen;

namespace {

const char kWrongSizeUtf8[] = "Meppois, sullon v\xc3\xa4\xc3\xa4r\xc3\xa4 pcx kuva\n";

// A picture file built by hand: a header with the given window and the
// given bytes after it.
std::vector<uint8_t> pcx_with_window(uint16_t xmin, uint16_t ymin, uint16_t xmax, uint16_t ymax,
                                     const std::vector<uint8_t>& body) {
  std::vector<uint8_t> f(128, 0);
  f[0] = 10;
  f[1] = 5;
  f[2] = 1;
  f[3] = 8;
  auto put16 = [&f](int at, uint16_t v) {
    f[at] = static_cast<uint8_t>(v & 0xff);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(4, xmin);
  put16(6, ymin);
  put16(8, xmax);
  put16(10, ymax);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Pixel data for whole rows of one value: five runs of 63 and one of 5.
std::vector<uint8_t> rows_of(int rows, uint8_t value) {
  std::vector<uint8_t> out;
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < 5; ++i) out.insert(out.end(), {0xFF, value});
    out.insert(out.end(), {0xC5, value});
  }
  return out;
}

std::vector<uint8_t> with_palette(std::vector<uint8_t> file, const std::vector<uint8_t>& palette) {
  file.push_back(12);
  file.insert(file.end(), palette.begin(), palette.end());
  return file;
}

// Screen before a picture: mode 13h with every byte 9, so that a picture
// that clears it can be told from one that does not.
void dirty_screen() {
  enter_graphics_mode();
  screen_fill(0, 65536, 9);
}

class PcxTest : public vemo::testkit::DisplayTest {
 protected:
  void show(const std::vector<uint8_t>& file) {
    std::FILE* f = memory_stream(file);
    ASSERT_NE(f, nullptr);
    show_picture(f);
    std::fclose(f);
  }
};

struct WindowCase {
  const char* rule;
  uint16_t xmin, ymin, xmax, ymax;
  bool accepted;
};

const WindowCase kWindowCases[] = {
    {"the usual window 0,0-319,199 is accepted", 0, 0, 319, 199, true},
    {"a window off the origin of the right size is accepted", 100, 50, 419, 249, true},
    {"width wraps at 16 bits: xmin FFFFh, xmax 318 is 320 wide", 0xFFFF, 0, 318, 199, true},
    {"height wraps at 16 bits: ymin FFF0h, ymax 183 is 200 high", 0, 0xFFF0, 319, 183, true},
    {"xmax 320 makes the picture 321 wide and is refused", 0, 0, 320, 199, false},
    {"a 640x480 picture is refused", 0, 0, 639, 479, false},
    {"200 wide and 320 high is refused", 0, 0, 199, 319, false},
    {"a window of 0,0-0,0 (one pixel) is refused", 0, 0, 0, 0, false},
};

TEST_F(PcxTest, WindowSizeDecidesAcceptance) {
  for (const WindowCase& c : kWindowCases) {
    SCOPED_TRACE(c.rule);
    dirty_screen();
    std::vector<uint8_t> palette(768, 0x80);
    auto file = with_palette(pcx_with_window(c.xmin, c.ymin, c.xmax, c.ymax, rows_of(200, 7)), palette);
    StdoutCapture out;
    int status = -1;
    try {
      show(file);
    } catch (const ProcessEnded& e) {
      status = e.status;
    }
    std::string printed = out.take();
    if (c.accepted) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(printed, "");
      EXPECT_EQ(display_mode(), kMode13h);
      // The window position never moves the picture: it fills from the top
      // left corner.
      auto screen = visible_screen();
      EXPECT_EQ(std::count(screen.begin(), screen.end(), 7), 64000);
      EXPECT_EQ(palette_entry(0)[0], 0x20);
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(printed, kWrongSizeUtf8);
      EXPECT_EQ(display_mode(), kModeText);
      EXPECT_EQ(bios_video_mode(), kModeText);
      // Neither the palette nor the pixels are read.
      EXPECT_EQ(palette_bytes(), std::vector<uint8_t>(kDefaultPalette.begin(), kDefaultPalette.end()));
    }
  }
}

TEST_F(PcxTest, FileShorterThanItsHeaderIsRefused) {
  // What the header does not hold reads as 0: a window of one pixel.
  for (size_t bytes : {0, 6, 10}) {
    SCOPED_TRACE(bytes);
    auto file = pcx_with_window(0, 0, 319, 199, {});
    file.resize(bytes);
    enter_graphics_mode();
    StdoutCapture out;
    EXPECT_THROW(show(file), ProcessEnded);
    EXPECT_EQ(out.take(), kWrongSizeUtf8);
    EXPECT_EQ(display_mode(), kModeText);
  }
}

TEST_F(PcxTest, RefusedPictureClearsScreenBeforeText) {
  // The screen goes blank before the size test: watch the first retrace
  // that passes after the clear, at a speed where the clear itself makes it.
  dirty_screen();
  vemo::platform::device()->speed = 64000;
  struct Seen {
    bool blank_in_13h = false;
  } seen;
  vemo::platform::set_retrace_observer(
      [](const vemo::platform::DeviceState& d, void* user) {
        auto* s = static_cast<Seen*>(user);
        if (d.mode == kMode13h && std::all_of(d.screen, d.screen + 64000, [](uint8_t b) { return b == 0; }))
          s->blank_in_13h = true;
      },
      &seen);
  StdoutCapture out;
  EXPECT_THROW(show(pcx_with_window(0, 0, 320, 199, rows_of(200, 7))), ProcessEnded);
  EXPECT_TRUE(seen.blank_in_13h);
  EXPECT_EQ(out.take(), kWrongSizeUtf8);
}

struct DecodeCase {
  const char* rule;
  std::vector<uint8_t> body;  // pixel data; rows after it are all 0 by the file
  // Expected: (offset, value) pairs on Screen.
  std::vector<std::pair<int, int>> pixels;
};

// Row 0 filled up to column 318 with value 1 (five runs of 63, one of 3),
// so the case bytes meet the row's last two columns.
std::vector<uint8_t> to_column_318() {
  std::vector<uint8_t> out;
  for (int i = 0; i < 5; ++i) out.insert(out.end(), {0xFF, 1});
  out.insert(out.end(), {0xC3, 1});
  return out;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(PcxTest, RunCodesAndRowEnds) {
  const DecodeCase cases[] = {
      {"a run of 5 met at column 318 writes 318 and 319; the next byte opens row 1",
       cat(cat(to_column_318(), {0xC5, 0x07}), {0x2A}),
       {{317, 1}, {318, 7}, {319, 7}, {320, 0x2A}, {321, 0}}},
      {"run code C0h writes nothing and consumes its value byte",
       {0xC0, 0x55, 0x11, 0x12},
       {{0, 0x11}, {1, 0x12}}},
      {"run code C1h followed by C8h writes one pixel of C8h",
       {0xC1, 0xC8, 0x03},
       {{0, 0xC8}, {1, 0x03}}},
      {"a byte below C0h is one pixel by itself, BFh included",
       {0xBF, 0x00, 0x80},
       {{0, 0xBF}, {1, 0x00}, {2, 0x80}}},
      {"a run of 63 writes 63 pixels",
       {0xFF, 0x44, 0x05},
       {{0, 0x44}, {62, 0x44}, {63, 0x05}}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // After the case bytes, row 1 is closed and rows 2-199 are filled with
    // value 0 so the decoder keeps step with the file.
    std::vector<uint8_t> body = c.body;
    std::vector<uint8_t> file = pcx_with_window(0, 0, 319, 199, body);
    // Finish whatever row the case ends in and all the rest with zeros: a
    // long tail of C0h-free zero bytes is simplest, one pixel each.
    file.insert(file.end(), 64000, 0x00);
    show(file);
    auto screen = visible_screen();
    for (auto [offset, value] : c.pixels) EXPECT_EQ(screen[offset], value) << "at " << offset;
  }
}

TEST_F(PcxTest, RunPastRowEndIsDroppedNotCarried) {
  // Row 0: 318 pixels of 1, then a run of 63 of 9 that only has room for 2.
  // Row 1 starts with the next byte (3), not with the rest of the run.
  auto body = cat(cat(to_column_318(), {0xFF, 0x09}), {0x03});
  auto file = pcx_with_window(0, 0, 319, 199, body);
  file.insert(file.end(), 64000, 0x00);
  show(file);
  auto s = visible_screen();
  EXPECT_EQ(s[318], 9);
  EXPECT_EQ(s[319], 9);
  EXPECT_EQ(s[320], 3);
  EXPECT_EQ(s[321], 0);
}

TEST_F(PcxTest, PaletteMarkerAndShift) {
  std::vector<uint8_t> palette(768, 0);
  palette[0] = 0xFC;  // 63
  palette[1] = 0x80;  // 32
  palette[2] = 0x03;  // 0
  palette[765] = 0xFF;
  palette[766] = 0x04;
  palette[767] = 0x07;
  enter_graphics_mode();
  show(with_palette(pcx_with_window(0, 0, 319, 199, rows_of(200, 2)), palette));
  EXPECT_EQ(std::vector<uint8_t>(palette_entry(0), palette_entry(0) + 3), (std::vector<uint8_t>{63, 32, 0}));
  EXPECT_EQ(std::vector<uint8_t>(palette_entry(255), palette_entry(255) + 3), (std::vector<uint8_t>{63, 1, 1}));
  EXPECT_EQ(visible_screen()[63999], 2);
}

TEST_F(PcxTest, NoMarkerKeepsPaletteAndDecodes) {
  std::vector<uint8_t> palette(768, 0xFC);
  auto file = with_palette(pcx_with_window(0, 0, 319, 199, rows_of(200, 4)), palette);
  file[file.size() - 769] = 11;  // not the marker
  enter_graphics_mode();
  dac_write_index(5);
  dac_write_data(1);
  dac_write_data(2);
  dac_write_data(3);
  auto before = palette_bytes();
  show(file);
  EXPECT_EQ(palette_bytes(), before);
  auto s = visible_screen();
  EXPECT_EQ(std::count(s.begin(), s.end(), 4), 64000);
}

TEST_F(PcxTest, FileShorterThanPaletteKeepsPaletteAndDecodes) {
  // 128 + 10 bytes: too short to hold a palette. The first row starts with
  // 12 (the marker value) to show that no byte of it is taken as a marker.
  auto file = pcx_with_window(0, 0, 319, 199, {0x0C, 0xC2, 0x05, 0x06});
  ASSERT_LT(file.size(), 769u);
  enter_graphics_mode();
  auto before = palette_bytes();
  show(file);
  EXPECT_EQ(palette_bytes(), before);
  auto s = visible_screen();
  EXPECT_EQ(s[0], 12);
  EXPECT_EQ(s[1], 5);
  EXPECT_EQ(s[2], 5);
  EXPECT_EQ(s[3], 6);
  // Then the file ends: every read gives FFh, a run of 63 of 255.
  EXPECT_EQ(s[4], 255);
  EXPECT_EQ(s[63999], 255);
}

TEST_F(PcxTest, DataEndingInRow100FillsTheRestWith255) {
  // 100 whole rows of 7, then half of row 100 (160 pixels of 8), then the
  // file ends.
  auto body = rows_of(100, 7);
  body.insert(body.end(), {0xFF, 8, 0xFF, 8, 0xE2, 8});  // 63 + 63 + 34 = 160
  show(pcx_with_window(0, 0, 319, 199, body));
  auto s = visible_screen();
  EXPECT_EQ(std::count(s.begin(), s.begin() + 32000, 7), 32000);
  EXPECT_EQ(std::count(s.begin() + 32000, s.begin() + 32160, 8), 160);
  EXPECT_EQ(std::count(s.begin() + 32160, s.end(), 255), 64000 - 32160);
}

// The rule, byte by byte: rows of 320 from byte 128 on, a byte of C0h or more
// a run of its low six bits of the byte after it (the part past the row's
// end dropped), any other byte one pixel; past the end of the file every
// byte reads as FFh. Also gives where the stream is left.
struct ByRule {
  std::vector<uint8_t> pixels;
  size_t stream_at;
};
ByRule decode_by_the_rule(const std::vector<uint8_t>& file) {
  size_t at = 128;
  auto next = [&] { return at < file.size() ? file[at++] : (++at, uint8_t{0xFF}); };
  ByRule r{std::vector<uint8_t>(64000), 0};
  for (int row = 0; row < 200; ++row) {
    for (int column = 0; column < 320;) {
      uint8_t b = next();
      if (b >= 0xC0) {
        uint8_t v = next();
        for (int n = b & 0x3F; n > 0 && column < 320; --n) r.pixels[row * 320 + column++] = v;
      } else {
        r.pixels[row * 320 + column++] = b;
      }
    }
  }
  r.stream_at = std::min(at, file.size());
  return r;
}

// Pixel data is read in blocks of 64 KB from byte 128 on; runs of length 0
// (two bytes each, no pixel) put any byte where a block ends.
TEST_F(PcxTest, BlockEndsFallAnywhereInThePixelData) {
  constexpr size_t kBlock = 65536;
  auto zero_runs = [](size_t bytes) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < bytes / 2; ++i) b.insert(b.end(), {0xC0, 0x00});
    return b;
  };
  std::vector<uint8_t> literals;
  for (int i = 0; i < 40; ++i) literals.push_back(static_cast<uint8_t>(i * 3 + 1));
  struct Case {
    const char* rule;
    std::vector<uint8_t> body;
    bool fill_rows;  // zero bytes after the body, one pixel each, for every row
  } cases[] = {
      {"a run code is a block's last byte, its value the next block's first",
       cat(cat(zero_runs(kBlock - 2), {0x05}), {0xC9, 0x2B}), true},
      {"a block ends inside a span of literal bytes", cat(zero_runs(kBlock - 12), literals), true},
      {"a block ends between two runs", cat(zero_runs(kBlock), {0xC3, 0x11, 0xC2, 0x12}), true},
      {"more than two blocks of runs of length 0", cat(zero_runs(2 * kBlock + 6), {0x09}), true},
      {"the file ends on a run code a block boundary away",
       cat(cat(zero_runs(kBlock - 2), literals), {0xC7}), false},
      {"the file ends just after a block boundary", cat(zero_runs(kBlock + 2), {0x44}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<uint8_t> file = pcx_with_window(0, 0, 319, 199, c.body);
    if (c.fill_rows) file.insert(file.end(), 64000, 0x00);
    const ByRule expected = decode_by_the_rule(file);
    for (bool to_screen : {true, false}) {
      std::vector<uint8_t> back(64000, 0xEE);
      std::FILE* f = memory_stream(file);
      ASSERT_NE(f, nullptr);
      to_screen ? show_picture(f) : load_picture(f, back.data());
      EXPECT_EQ(static_cast<size_t>(std::ftell(f)), expected.stream_at) << "the stream after the last pixel byte";
      std::fclose(f);
      EXPECT_EQ(to_screen ? visible_screen() : back, expected.pixels) << (to_screen ? "Screen" : "the back buffer");
    }
  }
}

// Made-up pixel data of every kind, decoded onto Screen at native speed
// and at a speed whose budget just covers the clear and every pixel (where
// the picture is decoded in place), onto Screen at speeds that let
// retraces pass while it is drawn, and into the back buffer: each time the
// pixels and the stream's position are those of the rule.
TEST_F(PcxTest, EveryKindOfPixelDataDecodesByTheRule) {
  uint32_t seed = 12345;
  auto random = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  auto literal = [&random] { return static_cast<uint8_t>(random() % 0xC0); };
  // A file of up to 64 KB is read whole, and one of nearly a byte a pixel
  // (58000 bytes and more) decoded as mostly single pixels: each kind comes
  // at sizes on either side of both.
  auto first = [](const std::vector<uint8_t>& bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  };
  std::vector<uint8_t> spans_and_runs, runs, literals, runs_of_one, noise;
  for (int i = 0; spans_and_runs.size() < 90000; ++i) {
    for (int n = 0; n < i % 40 + 1; ++n) spans_and_runs.push_back(literal());
    spans_and_runs.insert(spans_and_runs.end(), {static_cast<uint8_t>(0xC0 | (i % 64)), random()});
  }
  for (int i = 0; runs.size() < 62000; ++i) runs.insert(runs.end(), {static_cast<uint8_t>(0xC0 | (i % 64)), random()});
  for (int i = 0; i < 64000 + 50; ++i) literals.push_back(literal());
  while (runs_of_one.size() < 100000) {
    runs_of_one.push_back(literal());
    runs_of_one.insert(runs_of_one.end(), {0xC1, static_cast<uint8_t>(0xC0 | random())});
  }
  for (int i = 0; i < 120000; ++i) noise.push_back(random());
  std::vector<uint8_t> sparse_runs_of_one;
  while (sparse_runs_of_one.size() < 65000) {
    for (int n = 0; n < 62; ++n) sparse_runs_of_one.push_back(literal());
    sparse_runs_of_one.insert(sparse_runs_of_one.end(), {0xC1, static_cast<uint8_t>(0xC0 | random())});
  }
  struct Case {
    const char* rule;
    std::vector<uint8_t> body;
  } cases[] = {
      {"spans of literal bytes of every length up to 40, each with a run after it", spans_and_runs},
      {"the same, 50000 bytes", first(spans_and_runs, 50000)},
      {"the same, 60000 bytes", first(spans_and_runs, 60000)},
      {"runs alone, of every count from 0 to 63, across the row ends", first(runs, 9000)},
      {"the same, 62000 bytes", runs},
      {"literal bytes alone: every row end falls inside a span, the last past the picture", literals},
      {"values of C0h or more, each a run of one, among literal bytes", runs_of_one},
      {"the same, 50000 bytes", first(runs_of_one, 50000)},
      {"the same, 62000 bytes", first(runs_of_one, 62000)},
      {"the same after one more literal byte", cat({0x01}, first(runs_of_one, 62000))},
      {"the same after two more literal bytes", cat({0x01, 0x02}, first(runs_of_one, 62000))},
      {"the same after three more literal bytes", cat({0x01, 0x02, 0x03}, first(runs_of_one, 62000))},
      {"a run of one after every 62 literal bytes, the picture done inside them", sparse_runs_of_one},
      {"the same after one more literal byte", cat({0x01}, sparse_runs_of_one)},
      {"the same after two more literal bytes", cat({0x01, 0x02}, sparse_runs_of_one)},
      {"the same after three more literal bytes", cat({0x01, 0x02, 0x03}, sparse_runs_of_one)},
      {"bytes at random", noise},
      {"the same, 50000 bytes", first(noise, 50000)},
      {"the same, 63000 bytes", first(noise, 63000)},
      {"the file ends inside a span", std::vector<uint8_t>(spans_and_runs.begin(), spans_and_runs.begin() + 30001)},
      {"the file ends on a run code", std::vector<uint8_t>(runs.begin(), runs.begin() + 4001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::vector<uint8_t> file = pcx_with_window(0, 0, 319, 199, c.body);
    const ByRule expected = decode_by_the_rule(file);
    struct Way {
      const char* name;
      int64_t speed;
      bool to_screen;
    } ways[] = {{"Screen at native speed", vemo::platform::kSpeedNative, true},
                {"Screen at 30000 accesses a retrace", 30000, true},
                {"Screen at 128000 accesses a retrace: the clear and every pixel before it", 128000, true},
                {"Screen at 127999 accesses a retrace: one passes before the last pixel", 127999, true},
                {"the back buffer", vemo::platform::kSpeedNative, false}};
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      dirty_screen();
      vemo::platform::device()->speed = way.speed;
      vemo::platform::device()->cost_count = 0;
      std::vector<uint8_t> back(64000, 0xEE);
      std::FILE* f = memory_stream(file);
      ASSERT_NE(f, nullptr);
      way.to_screen ? show_picture(f) : load_picture(f, back.data());
      EXPECT_EQ(static_cast<size_t>(std::ftell(f)), expected.stream_at) << "the stream after the last pixel byte";
      std::fclose(f);
      vemo::platform::device()->speed = vemo::platform::kSpeedNative;
      EXPECT_EQ(way.to_screen ? visible_screen() : back, expected.pixels);
      EXPECT_EQ(vemo::platform::device()->screen[64000], 9) << "the bytes past the picture are left as they were";
    }
  }
}

// The show opens its pictures afresh, and a stream that nothing has been
// read from yet is read through its descriptor; one that has been used, or
// one that cannot be sought in (a pipe), goes through the stream. Either way
// the pixels, the palette and where the stream is left are those of the
// rule.
TEST_F(PcxTest, FreshStreamsUsedStreamsAndPipesDecodeAlike) {
  std::vector<uint8_t> palette(768);
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> mixed;
  for (int i = 0; mixed.size() < 50000; ++i) {
    for (int n = 0; n < i % 9 + 1; ++n) mixed.push_back(static_cast<uint8_t>((i * 31 + n) % 0xC0));
    mixed.insert(mixed.end(), {static_cast<uint8_t>(0xC0 | (i % 40)), static_cast<uint8_t>(i)});
  }
  std::vector<uint8_t> long_zero_runs;
  for (int i = 0; i < 40000; ++i) long_zero_runs.insert(long_zero_runs.end(), {0xC0, 0x00});
  struct Case {
    const char* rule;
    std::vector<uint8_t> file;
  } cases[] = {
      {"a picture with its palette after it", with_palette(pcx_with_window(0, 0, 319, 199, mixed), palette)},
      {"the file ends inside the picture", pcx_with_window(0, 0, 319, 199, std::vector<uint8_t>(mixed.begin(), mixed.begin() + 20001))},
      {"pixel data only, no palette", pcx_with_window(0, 0, 319, 199, rows_of(200, 3))},
      {"a file of more than a block", with_palette(pcx_with_window(0, 0, 319, 199, cat(long_zero_runs, mixed)), palette)},
      {"a file of exactly a block", [&] {
         auto f = pcx_with_window(0, 0, 319, 199, cat(std::vector<uint8_t>(65536 - 50000 - 769, 0xC0), mixed));
         return with_palette(std::vector<uint8_t>(f.begin(), f.begin() + 128 + 65536 - 769), palette);
       }()},
  };
  vemo::testkit::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    dir.write("picture.pcx", c.file);
    const ByRule expected = decode_by_the_rule(c.file);
    const bool has_palette = c.file.size() >= 769 && c.file[c.file.size() - 769] == 12;
    enum { kFresh, kUsed, kPipe };
    for (int way : {kFresh, kUsed, kPipe}) {
      SCOPED_TRACE(way == kFresh ? "a fresh stream" : way == kUsed ? "a stream read from before" : "a pipe");
      dirty_screen();
      std::FILE* f = nullptr;
      std::thread writer;
      int ends[2] = {-1, -1};
      if (way == kPipe) {
        ASSERT_EQ(pipe(ends), 0);
        f = fdopen(ends[0], "rb");
        // Written a little at a time, so that a read can come back short
        // long before the end.
        writer = std::thread([&c, fd = ends[1]] {
          for (size_t at = 0; at < c.file.size();) {
            const size_t n = std::min<size_t>(1000, c.file.size() - at);
            const ssize_t w = write(fd, c.file.data() + at, n);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
          }
          close(fd);
        });
      } else {
        f = std::fopen("picture.pcx", "rb");
        if (way == kUsed) {
          std::ungetc(std::fgetc(f), f);
        }
      }
      ASSERT_NE(f, nullptr);
      show_picture(f);
      if (way != kPipe) {
        EXPECT_EQ(static_cast<size_t>(std::ftell(f)), expected.stream_at) << "the stream after the last pixel byte";
      } else {
        // Whatever the picture left in the pipe is read, so that the writer ends.
        while (std::fgetc(f) != EOF) {
        }
        writer.join();
      }
      std::fclose(f);
      EXPECT_EQ(visible_screen(), expected.pixels);
      // The palette at the end of a file larger than a block is found by a
      // seek, which a pipe does not have.
      const bool palette_reachable = way != kPipe || c.file.size() < 128 + 65536;
      if (has_palette && palette_reachable) {
        EXPECT_EQ(palette_entry(1)[0], static_cast<uint8_t>(3 * 7) >> 2);
      }
    }
  }
}

// However large the file, the decoder reads the header, the palette at the
// end, and the pixel data only a block past what the picture needed.
TEST_F(PcxTest, AHugeFileIsReadOnlyAsFarAsThePictureNeeds) {
  struct Counted {
    std::vector<uint8_t> bytes;
    size_t at = 0, read = 0;
  } counted;
  counted.bytes = with_palette(pcx_with_window(0, 0, 319, 199, rows_of(200, 6)), std::vector<uint8_t>(768, 0x40));
  // 32 MB of pixels that no row needs, between the picture and its palette.
  counted.bytes.insert(counted.bytes.end() - 769, 32u << 20, 0x2A);
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t size) -> ssize_t {
    auto* s = static_cast<Counted*>(c);
    size_t n = std::min(size, s->bytes.size() - std::min(s->at, s->bytes.size()));
    std::memcpy(buf, s->bytes.data() + s->at, n);
    s->at += n;
    s->read += n;
    return static_cast<ssize_t>(n);
  };
  io.seek = [](void* c, off64_t* offset, int whence) -> int {
    auto* s = static_cast<Counted*>(c);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(s->at)
                                                                 : static_cast<off64_t>(s->bytes.size());
    if (base + *offset < 0) return -1;
    s->at = static_cast<size_t>(base + *offset);
    *offset = static_cast<off64_t>(s->at);
    return 0;
  };
  std::FILE* f = fopencookie(&counted, "rb", io);
  ASSERT_NE(f, nullptr);
  show_picture(f);
  std::fclose(f);
  auto s = visible_screen();
  EXPECT_EQ(std::count(s.begin(), s.end(), 6), 64000);
  EXPECT_EQ(palette_entry(0)[0], 0x40 >> 2) << "the palette at the very end";
  EXPECT_LT(counted.read, 256u * 1024) << "of a file of " << counted.bytes.size() << " bytes";
}

TEST_F(PcxTest, ShowPictureClearsScreenAndLeavesHiddenBytes) {
  dirty_screen();
  // A picture whose pixels are all 0 shows that the old 9s are gone; the
  // bytes past the visible picture are never touched.
  show(with_palette(pcx_with_window(0, 0, 319, 199, rows_of(200, 0)), std::vector<uint8_t>(768, 0)));
  auto s = visible_screen();
  EXPECT_EQ(std::count(s.begin(), s.end(), 0), 64000);
  EXPECT_EQ(vemo::platform::device()->screen[64000], 9);
  EXPECT_EQ(vemo::platform::device()->screen[65535], 9);
}

TEST_F(PcxTest, StreamIsLeftAfterTheLastPixelByte) {
  auto body = rows_of(200, 3);
  auto file = with_palette(pcx_with_window(0, 0, 319, 199, body), std::vector<uint8_t>(768, 0));
  std::FILE* f = memory_stream(file);
  show_picture(f);
  EXPECT_EQ(std::ftell(f), static_cast<long>(128 + body.size()));
  std::fclose(f);
}

TEST_F(PcxTest, LoadPictureFillsItsBufferAndBlanksScreen) {
  std::vector<uint8_t> back(64000, 0xEE);
  std::vector<uint8_t> pixels(64000);
  for (int i = 0; i < 64000; ++i) pixels[i] = static_cast<uint8_t>((i / 320) ^ (i % 320));
  std::vector<uint8_t> palette(768);
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i);
  dirty_screen();
  std::FILE* f = memory_stream(vemo::fixtures::encode_pcx(pixels, palette));
  load_picture(f, back.data());
  std::fclose(f);
  EXPECT_EQ(back, pixels);
  auto s = visible_screen();
  EXPECT_EQ(std::count(s.begin(), s.end(), 0), 64000);
  EXPECT_EQ(palette_entry(255)[2], 0xFF >> 2);
  EXPECT_EQ(palette_entry(1)[0], 3 >> 2);
}

TEST_F(PcxTest, ScreenAccessesAreChargedPerByte) {
  // Clearing costs 64000 accesses and decoding one per pixel: at a speed of
  // 32000 accesses a retrace, one picture makes exactly four retraces pass.
  auto file = with_palette(pcx_with_window(0, 0, 319, 199, rows_of(200, 1)), std::vector<uint8_t>(768, 0));
  enter_graphics_mode();
  vemo::platform::device()->speed = 32000;
  uint64_t before = retrace_count();
  show(file);
  EXPECT_EQ(retrace_count() - before, 4u);
}

TEST_F(PcxTest, APictureCostsItsClearingAndPixelsAtEverySpeed) {
  // 128000 accesses whatever the speed: a budget that covers them all lets
  // no retrace pass before the last pixel, one that they use up exactly
  // lets one pass after it.
  struct Case {
    int64_t speed;
    uint64_t retraces;
    int64_t count_after;
  } cases[] = {{32000, 4, 0}, {50000, 2, 28000}, {64000, 2, 0}, {127999, 1, 1}, {128000, 1, 0}, {500000, 0, 128000}};
  auto file = with_palette(pcx_with_window(0, 0, 319, 199, rows_of(200, 5)), std::vector<uint8_t>(768, 0x10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    dirty_screen();
    auto* d = vemo::platform::device();
    d->speed = c.speed;
    d->cost_count = 0;
    const uint64_t before = retrace_count();
    show(file);
    EXPECT_EQ(retrace_count() - before, c.retraces);
    EXPECT_EQ(d->cost_count, c.count_after);
    auto s = visible_screen();
    EXPECT_EQ(std::count(s.begin(), s.end(), 5), 64000);
    EXPECT_EQ(d->screen[64000], 9) << "the bytes past the picture are left as they were";
    EXPECT_EQ(d->screen[64063], 9);
    d->speed = vemo::platform::kSpeedNative;
  }
}

// The shared corpus: real pictures, decoded by Pillow.
struct Oracle {
  int width = 0, height = 0;
  std::string mode, index_crc, palette_crc;
};

Oracle read_oracle(const std::filesystem::path& tsv) {
  std::ifstream in(tsv);
  std::string header;
  std::getline(in, header);
  Oracle o;
  in >> o.width >> o.height >> o.mode >> o.index_crc >> o.palette_crc;
  return o;
}

TEST_F(PcxTest, CorpusPicturesMatchPillow) {
  VEMO_NEEDS_CORPUS("the corpus's pictures against Pillow's decoding");
  std::filesystem::path dir = std::filesystem::path(VEMO_CORPUS_DIR) / "pcx";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int positives = 0, negatives = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".pcx") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto tsv = entry.path();
    tsv.replace_extension(".pillow.tsv");
    Oracle o = read_oracle(tsv);
    auto file = vemo::testkit::read_file(entry.path().string());
    ASSERT_FALSE(file.empty());
    enter_graphics_mode();
    StdoutCapture out;
    bool ended = false;
    try {
      show(file);
    } catch (const ProcessEnded& e) {
      ended = true;
      EXPECT_EQ(e.status, 0);
    }
    std::string printed = out.take();
    if (o.width == 320 && o.height == 200 && o.mode == "P") {
      ++positives;
      EXPECT_FALSE(ended);
      auto s = visible_screen();
      auto p = palette_bytes();
      EXPECT_EQ(vemo::testkit::crc32_hex(s.data(), s.size()), o.index_crc);
      EXPECT_EQ(vemo::testkit::crc32_hex(p.data(), p.size()), o.palette_crc);
    } else {
      ++negatives;
      EXPECT_TRUE(ended);
      EXPECT_EQ(printed, kWrongSizeUtf8);
      EXPECT_EQ(display_mode(), kModeText);
    }
  }
  // The corpus holds both kinds; an empty or half-missing corpus is a fault.
  EXPECT_GT(positives, 0);
  EXPECT_GT(negatives, 0);
}

}  // namespace
