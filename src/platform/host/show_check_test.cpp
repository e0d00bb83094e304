// The quick look at a show directory: each kind of wrong file is named in
// one line with its fix, as an error when the show will fail on it and a
// warning when it runs all the same; nothing is read from a pipe.
#include "platform/host/show_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "fixture_show.h"
#include "testkit/testkit.h"

namespace fx = vemo::fixtures;
namespace fs = std::filesystem;

namespace vemo::platform {
namespace {

// Builds a show directory in a temporary place, damages one file in it and compares the lines that
// quick_check_show gives back with the expected ones. The damage cases and the pipe test start
// from the good show that write_good_show lays down, so a lone problem can only come from the one
// change made to it. The last test starts from an empty directory instead. The music module is
// copied out of the build tree, so it must have been built before these tests run.
const std::string kModule = std::string(VEMO_BINARY_DIR) + "/tools/music/vemodata.911";

// Needs a directory without a vemodata.911: copy_file without options throws when the target is
// already there, as it does when the module has not been built.
void write_good_show(const testkit::TempDir& dir) {
  fx::write_fixture_show(dir.path());
  dir.write("vemodata.69", "MZ a player");
  fs::copy_file(kModule, dir.path() + "/vemodata.911");
}

// Width and height stand big-endian after IHDR: 0x0140 is 320 and 0xC8 is 200. With the size
// right, the format is the one thing left to complain of.
std::vector<uint8_t> png_of_the_screen_size() {
  // The first bytes of a PNG file of 320x200: what the check reads.
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                            0,    0,   1,   0x40, 0,   0,   0,    0xC8};
  b.resize(2000, 0);
  return b;
}

// The baseline for the tests below: a problem in the untouched show would also turn up in each
// damaged copy and upset their counts of one.
TEST(QuickShowCheck, AGoodShowHasNoProblems) {
  testkit::TempDir dir;
  write_good_show(dir);
  auto problems = quick_check_show(dir.path());
  EXPECT_TRUE(problems.empty()) << problems[0].text;
  EXPECT_TRUE(holds_show_data(dir.path()));
}

TEST(QuickShowCheck, NamesEachWrongFileAndItsFix) {
  struct Case {
    const char* rule;
    std::function<void(const testkit::TempDir&)> damage;
    Severity severity;
    // Null where the line goes on with byte counts that depend on the fixture. Only its beginning
    // is compared then, and that beginning names vemodata.666, so a null text suits no other file.
    const char* text;
  };
  // Byte strings holding NULs are given with their length, since a plain literal would end at the
  // first NUL. The "\x20" is kept apart from "ftypisom" because the f would otherwise be read as a
  // third hex digit.
  const Case cases[] = {
      {"a PNG in place of a picture", [](auto& d) { d.write("vemodata.002", png_of_the_screen_size()); },
       Severity::error, "vemodata.002 is a PNG picture, not PCX: make it with vemokit picture"},
      {"a JPEG in place of a picture",
       [](auto& d) { d.write("vemodata.112", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10) + std::string(3000, '\0')); },
       Severity::error, "vemodata.112 is a JPEG picture, not PCX: make it with vemokit picture"},
      {"a PCX of another size",
       [](auto& d) {
         fx::PcxLayout wide;
         // xmax is the last column, counted from 0, so 639 makes a picture 640 wide. The pixels
         // passed below number 640 * 200 to agree with it.
         wide.xmax = 639;
         d.write("vemodata.000", fx::encode_pcx(fx::Pixels(640 * 200, 1), fx::Palette{}, wide));
       },
       Severity::error, "vemodata.000 is a 640x200 picture, not 320x200: make it with vemokit picture --fit or --crop"},
      {"a PCX without its palette",
       [](auto& d) {
         fx::PcxLayout bare;
         bare.palette = false;
         d.write("vemodata.006", fx::encode_pcx(fx::Pixels(fx::kPixels, 1), fx::Palette{}, bare));
       },
       Severity::warning, "vemodata.006 has no 256-colour palette at its end: make it with vemokit picture"},
      {"an empty picture", [](auto& d) { d.write("vemodata.005", ""); }, Severity::error,
       "vemodata.005 is empty: make it with vemokit picture"},
      {"a missing picture", [](auto& d) { fs::remove(d.path() + "/vemodata.003"); }, Severity::error,
       "vemodata.003 is missing: make it with vemokit picture"},
      {"an FLC in place of an FLI",
       [](auto& d) {
         auto f = testkit::read_file(d.path() + "/vemodata.666");
         // The type word at offset 4 is little-endian: its low byte 0x12 under the high byte 0xAF
         // reads AF12h, the FLC mark.
         f[4] = 0x12;
         d.write("vemodata.666", f);
       },
       Severity::error, "vemodata.666 is an FLC animation (AF12h), not FLI: make it with vemokit animation"},
      {"a video in place of an animation",
       [](auto& d) { d.write("vemodata.347", std::string("\0\0\0\x20" "ftypisom", 12) + std::string(200, '\0')); },
       Severity::error, "vemodata.347 is an MP4 or QuickTime video, not FLI: make it with vemokit animation"},
      {"an animation cut short",
       [](auto& d) {
         auto f = testkit::read_file(d.path() + "/vemodata.666");
         // The size in the header stays as it was, so the file is now 10 bytes shorter than it
         // claims.
         f.resize(f.size() - 10);
         d.write("vemodata.666", f);
       },
       Severity::error, nullptr},
      {"bytes that are no animation", [](auto& d) { d.write("vemodata.347", std::string(300, 'x')); },
       Severity::error, "vemodata.347 is not an FLI animation: make it with vemokit animation"},
      {"a font cut short", [](auto& d) { d.write("vemodata.007", std::string(100, '\0')); }, Severity::warning,
       "vemodata.007 is 100 bytes, not 129472 (glyphs are missing): make it with vemokit font"},
      {"a TrueType font in place of the glyphs",
       [](auto& d) { d.write("vemodata.007", std::string("\0\x01\0\0\0\x0f\0\x80", 8) + std::string(500, '\0')); },
       Severity::warning, "vemodata.007 is a TrueType or OpenType font, not the show's 24x24 glyphs: make it with vemokit font"},
      {"a block order of the wrong size", [](auto& d) { d.write("vemodata.004", std::string(1000, '\0')); },
       Severity::warning, "vemodata.004 is 1000 bytes, not 2000 (a record for each block): make it with vemokit blockorder"},
      {"a block order outside the grid",
       [](auto& d) {
         auto f = fx::block_order_raster();
         // Byte 1 is the row in the first two-byte record. Rows run from 0 to 24, so 25 is the
         // first one outside, though it would pass as a column. The file keeps its 2000 bytes, so
         // the size rule stays quiet.
         f[1] = 25;
         d.write("vemodata.004", f);
       },
       Severity::warning, "vemodata.004 names blocks outside the 40x25 grid: make it with vemokit blockorder"},
      {"a script without its end marker", [](auto& d) { d.write("vemodata.008", fx::make_script({"HI"}, false)); },
       Severity::warning, "vemodata.008 has no end marker in the 20480 bytes the show reads: make it with vemokit script"},
      {"a WAV in place of the music",
       [](auto& d) { d.write("vemodata.911", std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(2000, '\0')); },
       Severity::warning, "vemodata.911 is a WAV sound, not a module (MOD, S3M, XM or IT): the show runs without music"},
      {"random bytes in place of the music",
       [](auto& d) {
         std::vector<uint8_t> noise(4096);
         uint32_t x = 12345;
         // A fixed seed gives the same bytes in every run, the first being 0xD3. The top byte is
         // taken because the low bits of such a generator repeat after a short period.
         for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
         d.write("vemodata.911", noise);
       },
       Severity::warning, "vemodata.911 is not a module (MOD, S3M, XM or IT): the show runs without music"},
      {"no music", [](auto& d) { fs::remove(d.path() + "/vemodata.911"); }, Severity::warning,
       "vemodata.911 is missing: the show runs without music (put a MOD, S3M, XM or IT module there)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A new directory for each case, so that no damage carries over into the next.
    testkit::TempDir dir;
    write_good_show(dir);
    c.damage(dir);
    auto problems = quick_check_show(dir.path());
    // Exactly one line: an empty picture, say, must not be reported a second time for its size. A
    // failure here ends the whole test, and the later cases do not run.
    ASSERT_EQ(problems.size(), 1u) << problems[0].text;
    EXPECT_EQ(problems[0].severity, c.severity);
    if (c.text) EXPECT_EQ(problems[0].text, c.text);
    else EXPECT_EQ(problems[0].text.rfind("vemodata.666 is cut short: its header says ", 0), 0u) << problems[0].text;
    // rfind with position 0 can match only at the start, so 0 means that the line begins with the
    // file's name.
    EXPECT_EQ(problems[0].text.rfind(problems[0].file + " ", 0), 0u);
  }
}

TEST(QuickShowCheck, ReadsNothingFromAPipe) {
  testkit::TempDir dir;
  write_good_show(dir);
  // mkfifo fails on a name that is taken, so the good script has to go first.
  fs::remove(dir.path() + "/vemodata.008");
  ASSERT_EQ(mkfifo((dir.path() + "/vemodata.008").c_str(), 0600), 0);
  // The check returns (an open of the pipe would wait for a writer) and
  // names it: the show opens no FIFO.
  auto problems = quick_check_show(dir.path());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].text, "vemodata.008 is a FIFO, not a file the show opens: make it with vemokit script");
  // An error here, while a script that merely lacks its end marker is a warning.
  EXPECT_EQ(problems[0].severity, Severity::error);
}

TEST(QuickShowCheck, TellsADirectoryWithoutAnyDataFile) {
  testkit::TempDir dir;
  EXPECT_FALSE(holds_show_data(dir.path()));
  // One byte that is no module is enough: the file's presence counts, not its content.
  dir.write("vemodata.911", "x");
  EXPECT_TRUE(holds_show_data(dir.path()));
  // A trailing slash makes no doubled one.
  auto problems = quick_check_show(dir.path() + "/");
  // Without this the loop below would pass on an empty list and prove nothing. The missing files
  // see to it that there are lines to look at.
  ASSERT_FALSE(problems.empty());
  for (const auto& p : problems) EXPECT_EQ(p.text.find("//"), std::string::npos) << p.text;
}

}  // namespace
}  // namespace vemo::platform
