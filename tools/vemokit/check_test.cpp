// Checking a show directory: a complete show made by the kit passes, and
// each kind of damage is reported on one line naming its file.
#include "check.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "animation.h"
#include "blockorder.h"
#include "font.h"
#include "picture.h"
#include "script.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace vemo::kit {
namespace {

// A picture with index 0 in its top half and a title palette in which
// entry i and i XOR 4 are far apart.
IndexedImage show_picture_data() {
  // Each later step overwrites part of this picture so that both name-specific checks in
  // check_picture stay quiet: the dot picture's (index 0 wanted, 64-127 unwanted) and the title's.
  IndexedImage p = test::indexed_picture(3);
  for (int i = 0; i < kPixels / 2; ++i) p.pixels[i] = 0;
  // Bit 2 of the index decides the colour, so entries 0-3 are black, 4-7 white, 8-11 black and so
  // on. Flipping that bit always swaps black and white, far above the luma difference of 48 the
  // title check asks for.
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) p.palette[3 * i + c] = (i & 4) ? 255 : 0;
  // This comes after the top half is zeroed and moves the rest out of the range the dot field
  // replaces.
  for (auto& v : p.pixels)
    if (v >= 64 && v <= 127) v = 1;
  return p;
}

// Two frames of a box moving over a picture whose top half is index 0, the
// black of the mode set: every frame is drawn within one retrace at the
// vintage speed.
std::vector<IndexedImage> moving_box() {
  std::vector<IndexedImage> frames(2, show_picture_data());
  // The box is 40 by 40 pixels, at x 40-79 in frame 0 and x 100-139 in frame 1. Rows 120-159 lie
  // in the lower half, so the half of index 0 stays as it was and little changes between frames.
  for (int k = 0; k < 2; ++k)
    for (int y = 120; y < 160; ++y)
      for (int x = 40 + 60 * k; x < 80 + 60 * k; ++x) frames[k].pixels[y * kWidth + x] = 9;
  return frames;
}

// Files go into the current directory, so a test makes its TempDir first. Call this once per
// directory: copy_file at the end throws if its target already exists.
void write_show() {
  auto pcx = encode_pcx(show_picture_data());
  for (const char* n : {"vemodata.000", "vemodata.001", "vemodata.002", "vemodata.003", "vemodata.005",
                        "vemodata.006", "vemodata.112"})
    write_bytes(n, pcx);
  write_bytes("vemodata.666", encode_fli(moving_box(), {}));
  write_bytes("vemodata.347", encode_fli(moving_box(), {}));
  // Only the size matters here. A test that judges how text reads must put a font with real glyphs
  // in its place, as judge_cell passes any cell with fewer than 8 inked pixels.
  write_bytes("vemodata.007", std::vector<uint8_t>(kFontSize, 0));
  write_bytes("vemodata.004", make_block_order(BlockPattern::random, 1));
  write_bytes("vemodata.008", build_script("Hello\n").bytes);
  write_bytes("vemodata.69", {0x4D, 0x5A});
  // This file comes from the build tree, so it has to be built before the tests run.
  std::filesystem::copy_file(std::string(VEMO_BINARY_DIR) + "/tools/music/vemodata.911", "vemodata.911");
}

// The other tests lean on this one: they damage or replace files of this same show and take what
// is then reported as the effect of that change.
TEST(CheckShow, AShowMadeByTheKitHasNoProblems) {
  testkit::TempDir dir;
  write_show();
  auto problems = check_show(".");
  EXPECT_TRUE(problems.empty()) << problems[0].text;
}

TEST(CheckShow, ReportsEachDamageOnOneLineNamingItsFile) {
  // The damage runs in the current directory after write_show. The expected text is matched as a
  // prefix, so a case may stop before a part that varies, such as a byte count.
  struct Case {
    const char* rule;
    std::function<void()> damage;
    Severity severity;
    const char* expected;
  };
  const Case cases[] = {
      {"a missing picture", [] { std::filesystem::remove("vemodata.003"); }, Severity::error, "vemodata.003 is missing: make it with vemokit picture"},
      {"a missing music player", [] { std::filesystem::remove("vemodata.69"); }, Severity::warning, "vemodata.69 is missing: the show runs without music"},
      {"a picture of another size",
       [] {
         // The field is stored low byte first, so 7F 02 reads as 0x027F = 639, and a width counted
         // from 0 to 639 is 640.
         auto f = testkit::read_file("vemodata.000");
         f[8] = 0x7F;  // xmax 639
         f[9] = 0x02;
         write_bytes("vemodata.000", f);
       },
       Severity::error, "vemodata.000 is a 640x200 picture, not 320x200"},
      {"an FLC in place of an FLI",
       [] {
         // The type word is stored low byte first: changing only byte 4 turns AF11h, an FLI, into
         // AF12h.
         auto f = testkit::read_file("vemodata.666");
         f[4] = 0x12;
         write_bytes("vemodata.666", f);
       },
       Severity::error, "vemodata.666 is an FLC animation (AF12h), not FLI"},
      {"an animation cut short",
       [] {
         // The header at the start survives the cut and still states the full length, which the
         // file no longer has.
         auto f = testkit::read_file("vemodata.347");
         f.resize(f.size() / 2);
         write_bytes("vemodata.347", f);
       },
       Severity::error, "vemodata.347 is cut short: its header says "},
      {"an animation whose frames tear at the vintage speed",
       [] { write_bytes("vemodata.347", encode_fli({test::indexed_picture(0), test::indexed_picture(1)}, {})); },
       Severity::warning,
       "vemodata.347: at 40000 screen accesses a retrace, 2 of 2 frames are seen half drawn: frames 0-1 (1 retrace "
       "each)"},
      {"a font of the wrong size", [] { write_bytes("vemodata.007", std::vector<uint8_t>(64736, 0)); },
       Severity::warning, "vemodata.007 is 64736 bytes"},
      {"a block order naming a block outside the grid",
       [] {
         // Byte 1 is the row of the first record. Rows run 0-24, so 25 is the smallest value
         // outside the grid.
         auto f = make_block_order(BlockPattern::raster, 0);
         f[1] = 25;
         write_bytes("vemodata.004", f);
       },
       Severity::warning, "vemodata.004 names blocks outside the 40x25 grid"},
      {"a script without its end marker", [] { write_bytes("vemodata.008", {'H', 'i', '\r', '\n'}); },
       Severity::warning, "vemodata.008 has no end marker"},
      {"a dot picture without index 0",
       [] {
         // Index 3 is neither 0 nor within 64-127, so the warning about replaced colours does not
         // join the one expected.
         IndexedImage p = show_picture_data();
         for (auto& v : p.pixels) v = 3;
         write_bytes("vemodata.005", encode_pcx(p));
       },
       Severity::warning, "vemodata.005: no pixel has index 0"},
      {"a title whose text cannot be read",
       [] {
         // With all 256 entries the same grey, entries i and i XOR 4 differ by 0, below 48, for
         // every pixel. The faint count then equals kPixels, which gives the 100% in the message.
         IndexedImage p = show_picture_data();
         for (int c = 0; c < 768; ++c) p.palette[c] = 128;
         write_bytes("vemodata.112", encode_pcx(p));
       },
       Severity::warning, "vemodata.112: on 100% of the title"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    write_show();
    c.damage();
    auto problems = check_show(".");
    // An assertion that returns is needed here, because the loop below reads problems[0].
    ASSERT_FALSE(problems.empty()) << c.rule;
    // The damage is named, with its weight, and every other line is about
    // the same file.
    bool named = false;
    for (const auto& p : problems) {
      EXPECT_EQ(p.file, problems[0].file) << c.rule << ": " << p.text;
      if (p.text.rfind(c.expected, 0) == 0) {
        named = true;
        EXPECT_EQ(p.severity, c.severity) << c.rule << ": " << p.text;
      }
    }
    EXPECT_TRUE(named) << c.rule << ": " << problems[0].text;
  }
}

TEST(CheckShow, NamesWhatIsNoFileAsWhatItIs) {
  // The show opens none of these, so each is an error, said as what it
  // is; nothing is read from it (a FIFO without a writer would wait, a
  // device never end).
  const std::pair<const char*, const char*> files[] = {{"vemodata.007", "vemokit font"},
                                                       {"vemodata.008", "vemokit script"},
                                                       {"vemodata.112", "vemokit picture"},
                                                       {"vemodata.347", "vemokit animation"}};
  struct Kind {
    const char* name;
    void (*make)(const std::string& path);
    const char* said;
  };
  // The last kind links a name to itself, so resolving it fails with the system's own error text
  // instead of finding a file type.
  const Kind kinds[] = {
      {"/dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "is a character device, not a file the show opens"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "is a FIFO, not a file the show opens"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "is a directory, not a file the show opens"},
      {"a loop of links", [](const std::string& p) { std::filesystem::create_symlink(p, p); },
       "cannot be read: Too many levels of symbolic links"},
  };
  for (const auto& [file, fix] : files) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(file) + " as " + k.name);
      testkit::TempDir dir;
      write_show();
      // The name must be free first: making a link or a FIFO fails where a file already stands.
      std::filesystem::remove(file);
      k.make(file);
      auto problems = check_show(".");
      // Exactly one line means the later stages of check_show left the file alone: they skip names
      // that failed the quick check, and the pass over the title's text needs script, font and
      // title all to have passed.
      ASSERT_EQ(problems.size(), 1u) << problems[0].text;
      EXPECT_EQ(problems[0].text, std::string(file) + " " + k.said + ": make it with " + fix);
      EXPECT_EQ(problems[0].severity, Severity::error);
    }
  }
}

TEST(CheckShow, ReadsALongFileWithoutHoldingIt) {
  // The show reads a picture's pixels from its start and its palette from
  // its end: 256 MiB between them play, and are checked without being held.
  testkit::TempDir dir;
  write_show();
  auto picture = testkit::read_file("vemodata.000");
  // A PCX palette is the last 769 bytes: one marker byte and 256 entries of 3. It is copied before
  // the picture is shortened, then put back behind the gap.
  const std::vector<uint8_t> palette(picture.end() - 769, picture.end());
  picture.resize(picture.size() - 769);
  write_bytes("vemodata.000", picture);
  std::filesystem::resize_file("vemodata.000", picture.size() + (uintmax_t{256} << 20));
  {
    // The block closes the stream, which flushes the palette to disk before check_show looks for
    // it at the end of the file.
    std::ofstream tail("vemodata.000", std::ios::binary | std::ios::app);
    tail.write(reinterpret_cast<const char*>(palette.data()), static_cast<std::streamsize>(palette.size()));
  }
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  auto problems = check_show(".");
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(problems.empty()) << problems[0].text;
  // On Linux ru_maxrss is a peak in KiB, so the difference is how far the check raised it. The
  // limit is 64 MiB, a quarter of the gap, so reading the whole file into memory would exceed it.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB more held at the peak";
}

TEST(CheckShow, SaysADirectoryItMayNotSearchCannotBeRead) {
  // Root searches every directory: the check then runs as nobody.
  testkit::TempDir dir;
  // The child may run as another user, who must be able to pass through this directory to reach
  // the one under test.
  ASSERT_EQ(chmod(".", 0755), 0);
  std::filesystem::create_directory("show");
  dir.write("show/vemodata.000", "x");
  // With no permission bits, stat on the directory still works, as that needs only its parent. The
  // check therefore gets as far as its access call, which is what this test is after.
  ASSERT_EQ(chmod("show", 0), 0);
  const std::string show = dir.path() + "/show";
  // The child's result comes back through a pipe, since a failed expectation in the child would
  // not count in this process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The group is changed first, as a process that has given up root may no longer change it. For
    // root, setuid also sets the real user id, which is the one access() judges by.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto problems = check_show(show);
    std::string text = problems.size() == 1 ? problems[0].text : "not one problem";
    if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
    // _exit skips destructors and exit handlers, so the child does not clean up the TempDir its
    // parent still uses.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop would never see the end of the pipe
  // and would hang.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The mode is restored before the assertion below, which may return early, so that the directory
  // can still be emptied.
  chmod("show", 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, show + " cannot be read: Permission denied");
}

// The text is judged under each glyph's cell, where it lies on the title:
// "Hello" is typed at x = 100, 124, 148, 172 and 196, y = 88.
TEST(CheckShow, WarnsWhereTextLiesOverAPartOfTheTitleTooBrightOrTooBusy) {
  // Index 0 everywhere but a checkerboard of 1 and 0 from x = `busy_from`
  // on; entries 0 and 4 as given, 1 white and 5 black.
  const auto title = [](uint8_t e0, uint8_t e4, int busy_from) {
    IndexedImage p = show_picture_data();
    std::fill(p.pixels.begin(), p.pixels.end(), 0);
    // With busy_from equal to kWidth the inner loop never runs and the title stays plain index 0.
    for (int y = 0; y < kHeight; ++y)
      for (int x = busy_from; x < kWidth; ++x) p.pixels[y * kWidth + x] = (x + y) % 2;
    // Entry 5 stays black from this fill. On the checkerboard, ink turns 1 (white) into 5 (black)
    // and 0 into 4, so each inked pixel differs from what it covers, yet ink and gaps average
    // about the same: busy, not faint.
    p.palette.fill(0);
    for (int c = 0; c < 3; ++c) {
      p.palette[c] = e0;
      p.palette[12 + c] = e4;
      p.palette[3 + c] = 255;
    }
    return p;
  };
  struct Case {
    const char* rule;
    IndexedImage picture;
    const char* expected;  // "" : no warning
  };
  // Light grey on white differs by about 40, under 48, hence faint. For the checkerboard, glyph 3
  // of "Hello" starts at 100 + 24 * 3 = 172, so only the last two cells lie on it, and the range
  // ends at 196 + 23 = 219.
  const Case cases[] = {
      {"white on black reads", title(0, 255, kWidth), ""},
      {"light grey on white is too bright", title(250, 210, kWidth),
       "vemodata.112: page 1, line 1 of vemodata.008: 5 of 5 glyphs lie over a part of the title too bright (or too "
       "dark) for the text to stand out (x 100-219, y 88-111)"},
      {"a checkerboard of light and dark is too busy, where it lies", title(0, 255, 172),
       "vemodata.112: page 1, line 1 of vemodata.008: 2 of 5 glyphs lie over a part of the title too busy to read "
       "them on (x 172-219, y 88-111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    testkit::TempDir dir;
    write_show();
    write_bytes("vemodata.007", build_font(FontOptions{}).bytes);
    write_bytes("vemodata.112", encode_pcx(c.picture));
    auto problems = check_show(".");
    // A case without expected text demands a show with no problems at all, not merely none about
    // text.
    if (!*c.expected) {
      EXPECT_TRUE(problems.empty()) << problems[0].text;
      continue;
    }
    // Beside it, the whole title may be told faint.
    std::vector<ShowProblem> told;
    for (const auto& p : problems)
      if (p.text.find("glyphs lie over") != std::string::npos) told.push_back(p);
    // Glyphs of one script line share one warning, so five bad glyphs still make a single entry.
    ASSERT_EQ(told.size(), 1u) << problems[0].text;
    EXPECT_EQ(told[0].severity, Severity::warning);
    EXPECT_EQ(told[0].file, "vemodata.112");
    EXPECT_EQ(told[0].text.substr(0, std::strlen(c.expected)), c.expected);
  }
}

TEST(CheckShow, RefusesWhatIsNotADirectoryOrHoldsNoShow) {
  // stat fails here with ENOENT, which check_show lets through to its directory test, so the
  // answer is "is not a directory" and not "cannot be read".
  auto problems = check_show("/nonexistent/show");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].text, "/nonexistent/show is not a directory");
  EXPECT_EQ(problems[0].severity, Severity::error);
  testkit::TempDir dir;
  problems = check_show(".");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].text.find("holds none of the show's data files"), std::string::npos) << problems[0].text;
}

}  // namespace
}  // namespace vemo::kit
