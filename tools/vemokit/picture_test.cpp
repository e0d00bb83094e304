// Show pictures: what the kit writes is read back exactly, by our own
// checker and by Pillow, and real PCX files from elsewhere decode as Pillow
// decodes them.
#include "picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "quantise.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace vemo::kit {
namespace {

using testkit::crc32_hex;

// Each variant forces a different storage path in the encoder, and the rule text names it when a
// check fails. The palette is compared at full depth, not narrowed to 6 bits as in the Pillow
// tests below.
TEST(EncodePcx, DecodesToTheSamePixelsAndPalette) {
  struct Case {
    int variant;
    const char* rule;
  };
  const Case cases[] = {
      {0, "every value 0-255, so values from C0h up must be stored as runs"},
      {1, "rows of one value, longer than the 63 a run can hold"},
      {2, "no two neighbours alike, so nothing is a run"},
      {3, "blocks of colour that do not meet the row ends"},
  };
  for (const auto& c : cases) {
    IndexedImage in = test::indexed_picture(c.variant);
    DecodedPcx out = decode_pcx(encode_pcx(in));
    EXPECT_TRUE(out.problems.empty()) << c.rule << ": " << (out.problems.empty() ? "" : out.problems[0]);
    EXPECT_EQ(out.picture.pixels, in.pixels) << c.rule;
    EXPECT_EQ(out.picture.palette, in.palette) << c.rule;
  }
}

TEST(EncodePcx, WritesTheHeaderAndPaletteTheLoaderReads) {
  auto f = encode_pcx(test::indexed_picture(0));
  // Header words are stored low byte first: 3Fh 01h reads as 3Fh + 100h = 319, the last column of
  // a 320-pixel row.
  auto u16 = [&](size_t at) { return f[at] | f[at + 1] << 8; };
  EXPECT_EQ(f[0], 0x0A);
  EXPECT_EQ(f[1], 5) << "version 5";
  EXPECT_EQ(f[2], 1) << "run-length encoded";
  EXPECT_EQ(f[3], 8) << "8 bits a pixel";
  EXPECT_EQ(u16(4), 0);
  EXPECT_EQ(u16(6), 0);
  EXPECT_EQ(u16(8), 319);
  EXPECT_EQ(u16(10), 199);
  EXPECT_EQ(f[65], 1) << "one plane";
  EXPECT_EQ(u16(66), 320) << "bytes a line";
  // The palette is 256 x 3 = 768 bytes at the very end, so its marker sits 769 bytes from the end,
  // wherever the pixel data stops.
  EXPECT_EQ(f[f.size() - 769], 0x0C) << "palette marker";
}

TEST(EncodePcx, RefusesAPictureOfAnotherSize) {
  IndexedImage small;
  small.width = 10;
  small.height = 10;
  // The 100 pixels agree with 10x10, so the picture is consistent in itself and only its size can
  // be the reason for the refusal.
  small.pixels.assign(100, 0);
  EXPECT_THROW(encode_pcx(small), Error);
}

// Each case alters one thing in a good file, so that the first problem reported is the one the
// case is about.
TEST(DecodePcx, NamesWhatTheLoaderWouldDoDifferently) {
  auto good = encode_pcx(test::indexed_picture(3));
  struct Case {
    const char* rule;
    std::vector<uint8_t> file;
    std::string expected;  // a part of the one problem reported
  };
  std::vector<Case> cases;
  {
    auto f = good;
    // 40h 01h is 140h = 320. Columns count from 0 to xmax inclusive, so the width becomes 320 - 0
    // + 1 = 321.
    f[8] = 0x40;  // xmax 320
    f[9] = 0x01;
    cases.push_back({"a width of 321 is refused", f, "321x200"});
  }
  {
    auto f = good;
    // Only the marker goes; the 768 colour bytes stay in place, which shows that their presence
    // alone is not taken for a palette.
    f[f.size() - 769] = 0;
    cases.push_back({"no marker, no palette", f, "no 256-colour palette"});
  }
  {
    // Keeps the 128-byte header and 1872 bytes of pixel data. Marker and palette are put back
    // behind them, so a missing palette cannot be the first problem.
    std::vector<uint8_t> f(good.begin(), good.begin() + 2000);
    f.push_back(0x0C);
    f.insert(f.end(), good.end() - 768, good.end());
    cases.push_back({"pixel data cut short reads as index 255", f, "ends before the picture"});
  }
  {
    // Row 0: 319 single pixels, then a run of 5 that passes the row end.
    std::vector<uint8_t> f(good.begin(), good.begin() + 128);
    // Bytes below C0h stand for one pixel each, so these fill columns 0 to 318. The run of 5 then
    // has room for one pixel, and the other 4 lie past the row end.
    for (int i = 0; i < 319; ++i) f.push_back(1);
    f.push_back(0xC5);
    f.push_back(2);
    // The other 199 rows end exactly at 320 pixels, which leaves row 0 as the one place where a
    // run crosses.
    for (int y = 1; y < 200; ++y) {
      for (int k = 0; k < 5; ++k) f.push_back(0xC0 | 63), f.push_back(3);  // 5 x 63 ...
      f.push_back(0xC5), f.push_back(3);                                   // ... + 5 = 320
    }
    f.push_back(0x0C);
    f.insert(f.end(), 768, 0);
    cases.push_back({"a run across a row end is cut by the show", f, "passes the end of row 0"});
  }
  for (const auto& c : cases) {
    DecodedPcx d = decode_pcx(c.file);
    // This must stop the test rather than just record a failure, because the next line reads
    // problems[0].
    ASSERT_FALSE(d.problems.empty()) << c.rule;
    EXPECT_NE(d.problems[0].find(c.expected), std::string::npos) << c.rule << ": " << d.problems[0];
  }
}

TEST(DecodePcx, CutShortDataFillsWithIndex255) {
  auto f = encode_pcx(test::indexed_picture(1));  // rows 0-99 are C8h, 100-199 are 7
  // Six runs of two bytes make 12 bytes a row, so the file is cut to 128 + 600 = 728 bytes: rows 0
  // to 49 are whole and row 50 is the first with no data.
  f.resize(128 + 50 * 12);                       // each row is 5 runs of 63 and one of 5
  DecodedPcx d = decode_pcx(f);
  EXPECT_EQ(d.picture.pixels[49 * 320], 0xC8);
  EXPECT_EQ(d.picture.pixels[50 * 320], 0xFF);
  EXPECT_EQ(d.picture.pixels[199 * 320 + 319], 0xFF);
}

TEST(DecodePcx, ReadsPastTheEndAsRunsOf63PixelsOfFFh) {
  // Every byte past the end is FFh, a run of 63: where the rest of a row is
  // a whole number of runs, the first run to pass a row end is in the next
  // row; in the last row there is none.
  struct Case {
    const char* rule;
    int rows;           // whole rows of 320 pixels of 1 before ...
    int singles;        // ... this many single pixels of 1 ...
    int last_run;       // ... and a run code of this length with its value past the end (0: none)
    int crossed;        // the row reported, -1 for none
  };
  // With 64 pixels left, one run of 63 leaves a single pixel and the next run passes the end of
  // row 0. With 63 left, one run ends the row exactly; row 1 then takes five runs (315 pixels) and
  // the sixth passes its end.
  const Case cases[] = {
      {"64 pixels left in row 0", 0, 256, 0, 0},
      {"63 pixels left in row 0: row 1 is the first to be passed", 0, 257, 0, 1},
      {"a run whose value is past the end ends row 0 exactly", 0, 257, 63, 1},
      {"a run whose value is past the end passes the end of row 0", 0, 258, 63, 0},
      {"a run of 1 whose value is past the end, then 63 left", 0, 256, 1, 1},
      {"63 pixels left in the last row", 199, 257, 0, -1},
      {"the file ends with the last row's pixels", 200, 0, 0, -1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> f(encode_pcx(test::indexed_picture(0)));
    // Only the header is kept, so these files have no palette either. The checks below therefore
    // search the whole problem list instead of relying on problems[0].
    f.resize(128);
    for (int y = 0; y < c.rows; ++y) {
      for (int k = 0; k < 5; ++k) f.push_back(0xC0 | 63), f.push_back(1);  // 5 x 63 ...
      f.push_back(0xC5), f.push_back(1);                                   // ... + 5 = 320
    }
    for (int i = 0; i < c.singles; ++i) f.push_back(1);
    // The run code is the file's last byte; its value would be the next one, which reads as FFh.
    // Its pixels thus belong to the FFh part and are left out of written.
    if (c.last_run) f.push_back(static_cast<uint8_t>(0xC0 | c.last_run));
    DecodedPcx d = decode_pcx(f);
    ASSERT_EQ(d.picture.pixels.size(), 64000u) << c.rule;
    const int written = c.rows * kWidth + c.singles;
    EXPECT_EQ(std::count(d.picture.pixels.begin(), d.picture.pixels.begin() + written, 1), written) << c.rule;
    EXPECT_EQ(std::count(d.picture.pixels.begin() + written, d.picture.pixels.end(), 0xFF), kPixels - written)
        << c.rule;
    std::string crossing;
    for (const auto& p : d.problems)
      if (p.find("passes the end of row") != std::string::npos) crossing = p;
    // The colon after the row number is part of the search, so that a report for row 10 cannot
    // pass for row 1.
    if (c.crossed < 0) EXPECT_EQ(crossing, "") << c.rule;
    else EXPECT_NE(crossing.find("passes the end of row " + std::to_string(c.crossed) + ":"), std::string::npos)
        << c.rule << ": " << crossing;
    // Data runs out when rows are missing or when a run code lacks its value. Only the case of 200
    // full rows ends with nothing left to read.
    const bool past = c.rows < kHeight || c.last_run;
    EXPECT_EQ(std::any_of(d.problems.begin(), d.problems.end(),
                          [](const std::string& p) { return p.find("ends before the picture") != std::string::npos; }),
              past)
        << c.rule;
  }
}

// Returns the cells of the second line, skipping the header line. A file that cannot be opened
// gives no cells, which the caller's check for 5 cells turns into a failure.
std::vector<std::string> tsv_row(const std::string& path) {
  std::ifstream in(path);
  std::string header, row;
  std::getline(in, header);
  std::getline(in, row);
  std::vector<std::string> cells;
  std::istringstream s(row);
  for (std::string c; std::getline(s, c, '\t');) cells.push_back(c);
  return cells;
}

TEST(DecodePcx, RealFilesDecodeAsPillowDecodesThem) {
  VEMO_NEEDS_CORPUS("the kit's PCX reader on the corpus's pictures against Pillow");
  for (const char* name : {"titol", "camp2", "sprites", "mysha", "allegro", "blood67", "prey0007", "sw0026"}) {
    std::string base = std::string(VEMO_CORPUS_DIR) + "/pcx/" + name;
    auto file = testkit::read_file(base + ".pcx");
    ASSERT_FALSE(file.empty()) << base << ".pcx is missing";
    auto oracle = tsv_row(base + ".pillow.tsv");
    ASSERT_EQ(oracle.size(), 5u) << name;
    DecodedPcx d = decode_pcx(file);
    // The checksum below reads 64000 bytes through a bare pointer, so the test has to stop here if
    // the picture was refused and is empty.
    ASSERT_EQ(d.picture.pixels.size(), 64000u) << name;
    EXPECT_EQ(crc32_hex(d.picture.pixels.data(), 64000), oracle[3]) << name;
    // The palette checksum is taken over the 6-bit values, so the two lowest bits of each colour
    // component play no part in the comparison.
    Palette p6 = narrow(d.picture.palette);
    EXPECT_EQ(crc32_hex(p6.data(), 768), oracle[4]) << name;
    // And the kit writes the same picture back.
    DecodedPcx again = decode_pcx(encode_pcx(d.picture));
    EXPECT_EQ(again.picture.pixels, d.picture.pixels) << name;
    EXPECT_TRUE(again.problems.empty()) << name;
  }
}

TEST(DecodePcx, RefusesTheWrongSizesOfRealFiles) {
  VEMO_NEEDS_CORPUS("the kit's PCX reader on a corpus picture of the wrong size");
  // The size problem has to come first in the list, since only problems[0] is looked at.
  auto d = decode_pcx(testkit::read_file(std::string(VEMO_CORPUS_DIR) + "/pcx/planet.pcx"));
  ASSERT_FALSE(d.problems.empty());
  EXPECT_NE(d.problems[0].find("49x49"), std::string::npos) << d.problems[0];
}

TEST(EncodePcx, PillowReadsWhatTheKitWrites) {
  testkit::TempDir dir;
  QuantiseOptions q;
  IndexedImage picture = quantise(test::gradient_picture(1), q);
  // The file is written and then opened by Python under the same relative name, so both must run
  // in the same directory.
  write_bytes("p.pcx", encode_pcx(picture));
  std::string out = test::run_command(
      "/usr/bin/python3 -c \"import zlib; from PIL import Image; im = Image.open('p.pcx'); im.load(); "
      "print(im.size[0], im.size[1], im.mode, '%08x' % zlib.crc32(im.tobytes()), "
      "'%08x' % zlib.crc32(bytes(v >> 2 for v in im.getpalette())))\"");
  // Pillow hands back 8-bit colours, which the script shifts right by 2 to meet the narrowed
  // palette: 255 becomes 63 on both sides. Mode P in the expected line means palette indices, not
  // converted colours.
  Palette p6 = narrow(picture.palette);
  EXPECT_EQ(out, "320 200 P " + crc32_hex(picture.pixels.data(), 64000) + " " + crc32_hex(p6.data(), 768) + "\n");
}

}  // namespace
}  // namespace vemo::kit

namespace vemo::kit {
namespace {

TEST(DecodePcx, SurvivesDamagedFiles) {
  auto good = encode_pcx(test::indexed_picture(0));
  // Begins with an empty file and stays below the full length, so each file tried has lost at
  // least its last byte and must report a problem.
  for (size_t cut = 0; cut < good.size(); cut += 541) {
    DecodedPcx d = decode_pcx(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
    EXPECT_FALSE(d.problems.empty()) << "cut at " << cut;
  }
  // A fixed seed makes the damage the same on each run, so a failing trial number can be repeated.
  // The unsigned arithmetic wraps by definition.
  uint32_t seed = 99;
  for (int trial = 0; trial < 200; ++trial) {
    auto f = good;
    for (int k = 0; k < 8; ++k) {
      seed = seed * 1103515245 + 12345;
      f[(seed >> 8) % f.size()] = static_cast<uint8_t>(seed >> 24);
    }
    DecodedPcx d = decode_pcx(f);
    // Damage may reach the header and have the size refused, so an empty picture is a valid
    // result; a partly filled one is not. Problems are not required, as a changed pixel value can
    // still make a well-formed file.
    EXPECT_TRUE(d.picture.pixels.empty() || d.picture.pixels.size() == 64000u) << "trial " << trial;
  }
}

}  // namespace
}  // namespace vemo::kit
