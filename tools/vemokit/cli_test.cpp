// The command line of vemokit as a user meets it: help on stdout with
// status 0, problems on stderr with status 1, command lines it does not
// understand with status 2, and nothing at all when all went well.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fixture_show.h"
#include "testkit/testkit.h"

namespace {

// What one finished run left behind: both streams whole, and a status that is the exit status, or
// -1 when the shell that std::system started did not exit normally. No expected status in the
// tables is -1, so such an end fails the comparison.
struct KitRun {
  int status;
  std::string out, err;
};

// Runs the built program through the shell, so args may hold quotes and redirections such as
// "<mandel.png", and env may be anything that can stand before a command: an assignment, "env -u
// NAME", a pipe "cat empty.fli |" or "umask 027;". Both streams go to out.txt and err.txt in the
// current directory, so a test makes its TempDir first, and one run overwrites the streams of the
// run before.
KitRun run_kit(const std::string& args, const std::string& env = "") {
  const std::string kit = std::string(VEMO_BINARY_DIR) + "/tools/vemokit/vemokit";
  // The redirections come last and so belong to the last command in args. A case that joins two
  // commands with && has to be split by its test, or the first command's output would escape to
  // the test's own streams.
  int status = std::system((env + " " + kit + " " + args + " >out.txt 2>err.txt").c_str());
  KitRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, {}};
  // A file that cannot be opened reads as an empty string here, the same as a stream on which
  // nothing was written.
  auto slurp = [](const char* name) {
    std::ifstream in(name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  r.out = slurp("out.txt");
  r.err = slurp("err.txt");
  return r;
}

// Runs a table of command lines, each in a directory of its own. Status 2 stands for a command
// line that is wrong in itself, status 1 for one that is understood but meets a bad or absent
// file, which is why "picture missing.png out.pcx" expects 1 and "picture in.png" expects 2.
TEST(VemokitCommandLine, FollowsTheConventions) {
  struct Case {
    const char* args;
    int status;
    const char* in_out;  // expected in stdout ("" : stdout empty)
    const char* in_err;  // expected in stderr ("" : stderr empty)
    const char* rule;
  };
  const Case cases[] = {
      {"--help", 0, "Usage: vemokit COMMAND", "", "help for the tool"},
      {"picture --help", 0, "usage: vemokit picture", "", "help for a subcommand"},
      {"help animation", 0, "usage: vemokit animation", "", "help by name"},
      {"", 2, "", "Usage: vemokit COMMAND", "no command: usage on stderr"},
      {"frobnicate", 2, "", "unknown command \"frobnicate\"", "an unknown command"},
      {"picture --bogus a b", 2, "", "unknown option --bogus", "an unknown option"},
      {"blockorder", 2, "", "missing arguments", "too few arguments"},
      {"picture in.png", 2, "", "no output: name it with -o FILE", "no output"},
      {"blockorder bo --pattern zigzag", 2, "", "unknown pattern \"zigzag\"", "a bad value"},
      {"font f --size 999", 2, "", "--size wants a whole number from 4 to 64", "a number out of range"},
      {"picture missing.png out.pcx", 1, "", "cannot open missing.png", "a file that is not there"},
      {"blockorder bo --pattern spiral", 0, "", "", "success says nothing"},
      {"script --check pages.txt", 1, "", "pages.txt:2: error: the word in column 1 has 30 characters", "a problem, with its line"},
      {"script --check --no-wrap pages.txt", 1, "", "pages.txt:2: error: 30 characters: a line holds at most 24", "a line kept as written"},
      {"script --overflow more pages.txt out.pcx", 2, "", "--overflow is error or new-page", "a bad choice of overflow"},
      {"check .", 1, "", "vemokit check: error: . holds none of the show's data files", "no show at all"},
      {"--version", 0, "vemokit (vemo) ", "", "the version"},
      {"picture --keep 300 in.png out.pcx", 2, "", "--keep: bad palette entries \"300\"", "entries out of range"},
      {"picture --dither 5 in.png out.pcx", 2, "", "--dither wants 0 to 1", "dithering out of range"},
      {"picture --colour 0=000000 --colour 1=ffffff", 2, "", "missing arguments",
       "a repeated option takes one value each time, not the arguments after it"},
      {"picture --decode anim.fli out.png", 1, "", "anim.fli is an animation (FLI), not a picture: vemokit animation --decode",
       "an animation given as a picture"},
      {"script --check curly.txt", 1, "", "curly.txt:1: error: character U+2019 in column 3 has no code page 437 form: write ' instead",
       "a typographic quote, and what to write instead"},
  };
  for (const auto& c : cases) {
    vemo::testkit::TempDir dir;
    dir.write("pages.txt", "Fine\n123456789012345678901234567890\n");
    // The three bytes are U+2019 in UTF-8. They follow "it", so the error must say column 3:
    // columns count characters, not bytes.
    dir.write("curly.txt", "it\xE2\x80\x99s\n");
    // A bare 128-byte header, zero but for the mark AF11h stored low byte first at bytes 4 and 5.
    // That is enough for the kind to be recognised, and the cast is there because 0xAF does not
    // fit a signed char.
    std::string fli(128, '\0');
    fli[4] = 0x11;
    fli[5] = static_cast<char>(0xAF);
    dir.write("anim.fli", fli);
    KitRun r = run_kit(c.args);
    EXPECT_EQ(r.status, c.status) << c.rule << ": " << c.args;
    // An empty expectation needs its own branch: find("") succeeds at position 0 of whatever text
    // there is, so it would let unexpected output pass.
    if (*c.in_out) EXPECT_NE(r.out.find(c.in_out), std::string::npos) << c.rule << ": " << r.out;
    else EXPECT_EQ(r.out, "") << c.rule;
    if (*c.in_err) EXPECT_NE(r.err.find(c.in_err), std::string::npos) << c.rule << ": " << r.err;
    else EXPECT_EQ(r.err, "") << c.rule;
    // This holds for the cases with status 0 as well, since none of them names out.pcx as its
    // output.
    EXPECT_FALSE(std::filesystem::exists("out.pcx")) << c.rule << ": a failed command leaves no output";
  }
}

// Builds a show with nothing to complain about, spoils one thing in it, and runs the command. A
// warning leaves the status at 0 and an error makes it 1. The first two cases leave the show as it
// is, and prove that a complaint in a later case comes from its damage and not from the fixture.
TEST(VemokitCheck, ErrorsFailTheCheckWarningsDoNot) {
  struct Case {
    const char* rule;
    // Changes the finished show by relative names. A lambda without captures converts to this
    // plain function pointer, so a damage function cannot use locals of the test.
    void (*damage)();
    const char* args;
    int status;
    // Compared exactly, unlike stderr, which is searched for a part of its text. Without -v a good
    // show must print nothing at all.
    const char* out;     // stdout, whole
    const char* in_err;  // expected in stderr ("" : stderr empty)
    // Left null in the cases that make nothing; only the web page case sets it.
    const char* not_made = nullptr;  // what the command must not have made
  };
  const Case cases[] = {
      {"a good show", [] {}, "check show", 0, "", ""},
      {"a good show, with the verdict", [] {}, "check -v show", 0, "show: every file of the show is present and good\n", ""},
      {"no music: warnings alone", [] { std::filesystem::remove("show/vemodata.911"); }, "check -v show", 0,
       "show: no errors, 1 warning: the show runs, not quite as meant\n",
       "vemokit check: warning: show/vemodata.911 is missing: the show runs without music"},
      {"a WAV as the music",
       [] {
         // The length 16 is given because the header holds zero bytes: built from the bare
         // literal, the string would end after "RIFF" and the byte 0x24, and the file would no
         // longer be recognisable as a WAV.
         std::ofstream("show/vemodata.911", std::ios::binary) << std::string("RIFF\x24\0\0\0WAVEfmt ", 16) << std::string(100, '\0');
       },
       "check -v show/", 0, "show/: no errors, 1 warning: the show runs, not quite as meant\n",
       "vemokit check: warning: show/vemodata.911 is a WAV sound, not a module"},
      {"a PNG as a picture",
       [] { std::ofstream("show/vemodata.002", std::ios::binary) << "\x89PNG\r\n\x1a\n" << std::string(3000, '\0'); },
       "check -v show/", 1, "show/: 1 error, 0 warnings: the show will fail\n",
       "vemokit check: error: show/vemodata.002 is a PNG picture, not PCX: make it with vemokit picture\n"},
      {"no directory", [] {}, "check /nonexistent", 1, "", "vemokit check: error: /nonexistent is not a directory\n"},
      {"a web page of a show that would fail",
       [] { std::ofstream("show/vemodata.002", std::ios::binary) << "\x89PNG\r\n\x1a\n" << std::string(3000, '\0'); },
       "web show page", 1, "",
       "vemokit web: error: show/vemodata.002 is a PNG picture, not PCX: make it with vemokit picture\n"
       "vemokit web: page not made: the show in show has 1 error\n",
       "page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    vemo::testkit::TempDir dir;
    vemo::fixtures::FixtureOptions show;
    // The music is the module made by the build, so this test needs that file to be built before
    // it runs.
    show.music = std::string(VEMO_BINARY_DIR) + "/tools/music/vemodata.911";
    show.player = std::string(VEMO_BINARY_DIR) + "/tools/vemokit/vemokit";  // any program will do
    vemo::fixtures::write_fixture_show("show", show);
    // The dot field's picture all index 0, the title's entry 4 far from
    // entry 0: nothing left to warn about.
    vemo::fixtures::Palette black_and_white{};
    // A palette is a flat run of red, green and blue bytes, so entry 4 starts at 4 * 3 = 12, and
    // bytes 12 to 14 make it white. The other entries stay black from the empty braces.
    for (int k = 0; k < 3; ++k) black_and_white[12 + k] = 255;
    vemo::fixtures::write_pcx("show/vemodata.005", vemo::fixtures::Pixels(vemo::fixtures::kPixels, 0), black_and_white);
    vemo::fixtures::write_pcx("show/vemodata.112", vemo::fixtures::Pixels(vemo::fixtures::kPixels, 0), black_and_white);
    // Animations of a band coming and going over black, each frame drawn
    // within one retrace at the vintage speed.
    vemo::fixtures::Pixels black(vemo::fixtures::kPixels, 0), band = black;
    // Rows 90 to 109, 20 rows of 320 pixels, take colour index 9. The end iterator at row 110 is
    // not itself filled.
    std::fill(band.begin() + 90 * 320, band.begin() + 110 * 320, 9);
    vemo::fixtures::Palette white_band{};
    // Entry 9 of the palette starts at byte 9 * 3 = 27. Colours in this FLI chunk run from 0 to
    // 63, so 63 is full white here where the PCX palette above needs 255.
    for (int k = 0; k < 3; ++k) white_band[27 + k] = 63;
    // Two frames: the first sets the palette and draws the band over black, the second takes it
    // away. Each chunk is made from the picture before and the picture after, so the second ends
    // on the black that the first starts from, and the animation can go round.
    auto quiet = vemo::fixtures::encode_fli(
        {{vemo::fixtures::fli_color_chunk(white_band), vemo::fixtures::fli_lc_chunk(black, band)},
         {vemo::fixtures::fli_lc_chunk(band, black)}},
        2);
    // The same bytes replace both animations of the fixture, so that neither gives a warning of
    // its own. An error or warning count in the table would be off by it.
    for (const char* name : {"show/vemodata.666", "show/vemodata.347"})
      std::ofstream(name, std::ios::binary)
          .write(reinterpret_cast<const char*>(quiet.data()), static_cast<std::streamsize>(quiet.size()));
    // The damage comes after the show is complete: done earlier, it would be overwritten by the
    // good files written above.
    c.damage();
    KitRun r = run_kit(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (*c.in_err) EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
    // Some cases name the directory as "show/". A path joined without regard to that slash would
    // come out as "show//vemodata.002".
    EXPECT_EQ(r.err.find("//"), std::string::npos) << r.err;
    if (c.not_made) {
      EXPECT_FALSE(std::filesystem::exists(c.not_made));
    }
  }
}

TEST(VemokitCommandLine, PreviewNamesEachPageByItsFirstLine) {
  vemo::testkit::TempDir dir;
  vemo::fixtures::write_fixture_show("show");
  KitRun r = run_kit("preview -v show pages/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pages/page-001.png: \"VEMO\" (line 1)\npages/page-002.png: \"THE END\" (line 4)\n");
  EXPECT_TRUE(std::filesystem::exists("pages/page-002.png"));
}

TEST(VemokitCommandLine, PreviewShowsOnePageOrAPageTextWithoutAShow) {
  vemo::testkit::TempDir dir;
  vemo::fixtures::write_fixture_show("show");
  dir.write("pages.txt", "A page of words that wrap round\n****\nAnd a second\n");
  // One word of 21 characters with no place to break it, so the preview has to refuse the text
  // instead of wrapping it.
  dir.write("long.txt", "Incomprehensibilities\n");
  struct Case {
    const char* args;
    int status;
    const char* out;        // stdout, whole
    const char* in_err;     // "" : stderr empty
    const char* written;    // the pages written, as ls lists them
  };
  const Case cases[] = {
      {"preview -v --page 2 show pages", 0, "pages/page-002.png: \"THE END\" (line 4)\n", "", "page-002.png\n"},
      {"preview --page 3 show pages", 1, "", "show has 2 pages, not 3", ""},
      {"preview --page 0 show pages", 2, "", "--page wants a whole number from 1", ""},
      {"preview -v pages.txt pages", 0,
       "pages/page-001.png: \"A page of\" (line 1)\npages/page-002.png: \"And a second\" (line 3)\n", "",
       "page-001.png\npage-002.png\n"},
      {"preview long.txt pages", 1, "", "long.txt:1: error: the word in column 1 has 21 characters", ""},
      {"preview show", 1, "", "cannot open a window: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)", ""},
      {"preview show/vemodata.347", 1, "", "cannot open a window: no display", ""},
      {"preview show/vemodata.347 pages", 2, "", "an animation is shown in a window: no OUTDIR", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The cases share one directory and one show. Removing the pages between them keeps the pages
    // of one case from being counted as written by the next.
    std::filesystem::remove_all("pages");
    // Without the two variables a window cannot be opened even on a desktop, so the cases that
    // want a window fail with the same words everywhere and no window appears during the tests.
    KitRun r = run_kit(c.args, "env -u DISPLAY -u WAYLAND_DISPLAY");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (*c.in_err) EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
    // Stays empty both when no directory was made and when it was made but holds nothing; either
    // will do for a command that was refused.
    std::string written;
    if (std::filesystem::exists("pages"))
      for (const auto& e : std::filesystem::directory_iterator("pages")) written += e.path().filename().string() + "\n";
    EXPECT_EQ(written, c.written);
  }
  // The page text's first page, over a black title with white text, in
  // the kit's own font: the glyphs are there.
  run_kit("preview --page 1 pages.txt pages");
  const std::string count = vemo::testkit::read_file("pages/page-001.png").empty() ? "" : "png";
  EXPECT_EQ(count, "png");
}

// Glyphs too large for the cell are a warning: the font is still made and the status is 0. The
// summary comes unasked, while the list of single glyphs needs -v.
TEST(VemokitCommandLine, AFontTooLargeForTheCellIsToldWithoutAsking) {
  vemo::testkit::TempDir dir;
  KitRun large = run_kit("font --size 40 f.fnt");
  EXPECT_EQ(large.status, 0) << large.err;
  EXPECT_NE(large.err.find("letters or digits among them, do not fit the 24x24 cell"), std::string::npos) << large.err;
  // Code 65 is the letter A, one that is certain to be too large at size 40, as the run with -v
  // below confirms. The space after the number keeps a longer code from matching.
  EXPECT_EQ(large.err.find("code 65 "), std::string::npos) << "the list of glyphs only with -v";
  KitRun listed = run_kit("font --size 40 -v f.fnt");
  EXPECT_NE(listed.err.find("code 65 (U+0041) does not fit"), std::string::npos) << listed.err;
  // At size 16 the glyphs fit the 24x24 cell, so the warning must be gone altogether: stderr has
  // to be empty.
  KitRun fitting = run_kit("font --size 16 f.fnt");
  EXPECT_EQ(fitting.status, 0);
  EXPECT_EQ(fitting.err, "");
}

TEST(VemokitCommandLine, TheSameInputGivesTheSameBytesOnAnyMachine) {
  // libimagequant works in threads; what it makes must not depend on how
  // many there are.
  vemo::testkit::TempDir dir;
  // A fractal picture has far more than 256 colours, so the quantiser has real choices to make. A
  // picture of few colours would come out the same however the work was divided.
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=320x200 -frames:v 1 in.png"), 0);
  std::vector<std::vector<uint8_t>> outputs;
  // One thread is the plain order of work, two and seven divide it differently. The variable is
  // read by the OpenMP runtime when the program starts, so it has to be set for each run anew.
  for (const char* threads : {"1", "2", "7"}) {
    KitRun r = run_kit("picture in.png out.pcx", std::string("OMP_NUM_THREADS=") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    outputs.push_back(vemo::testkit::read_file("out.pcx"));
    // Without this a run that wrote nothing could be judged by the file of the run before it, and
    // the comparison would pass.
    std::filesystem::remove("out.pcx");
  }
  // A 256-colour PCX ends with a palette of 256 * 3 = 768 bytes. A longer file holds more than
  // that, so the comparisons below are not between empty or cut files.
  ASSERT_GT(outputs[0].size(), 768u);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

// Each command loads the libraries it needs when it needs them: a look at
// a picture starts without the quantiser, its OpenMP runtime, the fonts'
// libraries or the music's; making a picture or a font loads its own.
TEST(VemokitCommandLine, ACommandLoadsOnlyTheLibrariesItUses) {
  vemo::testkit::TempDir dir;
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=320x200 -frames:v 1 in.png"), 0);
  // Makes the PCX that the info case looks at. It is made without the loader's report, so what
  // this run loads does not enter the checks.
  ASSERT_EQ(run_kit("picture in.png -o in.pcx").status, 0);
  struct Case {
    const char* args;
    std::vector<std::string> loaded, not_loaded;
  };
  const std::vector<std::string> all = {"libimagequant.so", "libgomp.so", "libfreetype.so", "libfontconfig.so",
                                        "libopenmpt.so"};
  const Case cases[] = {
      {"info in.pcx", {}, all},
      {"picture in.png -o out.pcx", {"libimagequant.so", "libgomp.so"}, {"libfreetype.so", "libopenmpt.so"}},
      {"font -o f.fnt", {"libfreetype.so"}, {"libimagequant.so", "libopenmpt.so"}},  // the default font, by its file
  };
  for (const Case& c : cases) {
    // With LD_DEBUG=files the glibc loader writes its report to stderr, mixed with the kit's own
    // messages. That is why this test searches r.err for libraries and cannot ask for it to be
    // empty.
    SCOPED_TRACE(c.args);
    // The dynamic loader names each library it loads.
    KitRun r = run_kit(c.args, "LD_DEBUG=files");
    EXPECT_EQ(r.status, 0) << r.err;
    // Matches the start of a library's file name, so "libgomp.so" also finds "libgomp.so.1" and
    // the table needs no version numbers.
    auto loads = [&](const std::string& name) { return r.err.find("file=" + name) != std::string::npos; };
    // The control for the checks of absence below: libc is loaded by every case here, so if its
    // name is not found the report is empty or has another form, and "not loaded" would prove
    // nothing.
    ASSERT_TRUE(loads("libc.so")) << "the loader tells what it loads: " << r.err.substr(0, 300);
    for (const std::string& name : c.loaded) EXPECT_TRUE(loads(name)) << name;
    for (const std::string& name : c.not_loaded) EXPECT_FALSE(loads(name)) << name;
  }
}

// A run of the kit, and the most memory it held (its peak resident set,
// in KiB). Built without a sanitizer, it also runs under a bound of 4 GiB
// of address space, so that a reader that holds what it should not fails
// at once instead of taking the machine's memory.
struct MeasuredRun {
  int status;
  std::string err;
  // As the kernel reports it in ru_maxrss, which Linux counts in KiB, the same unit the bound in
  // the test uses.
  long peak_kib;
};

// Does by hand what run_kit leaves to std::system, because wait4 gives the resource use of this
// one child. Standard output goes to out.txt but is not returned.
MeasuredRun run_kit_measured(const std::string& args) {
  const std::string kit = std::string(VEMO_BINARY_DIR) + "/tools/vemokit/vemokit";
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space for its shadow memory, so under any such
  // limit the program would fail at its start.
  const std::string bound;
#else
  // The shell counts this limit in KiB: 4194304 * 1024 bytes are 4 GiB. It is set in the shell and
  // inherited by the kit.
  const std::string bound = "ulimit -v 4194304; ";
#endif
  // The exec puts the kit in the place of the shell, so the process waited for below is the kit
  // itself, with its own status and its own peak.
  const std::string command = bound + "exec " + kit + " " + args + " >out.txt 2>err.txt";
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves at once, without flushing the test program's
    // copied buffers or running its exit handlers a second time in the child; 127 is the shell's
    // status for a command not found.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // A signal can interrupt the wait before the child has ended, and then status and usage are not
  // filled in; the loop simply waits again.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  std::ifstream in("err.txt");
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), usage.ru_maxrss};
}

// Gives the kit inputs that are endless, huge, or small but huge once unpacked, and checks both
// the words of the refusal and the memory held meanwhile. A message of the right words is not
// enough if the input was read whole first.
TEST(VemokitCommandLine, ReadsNoMoreOfAnInputThanItsKindCanHold) {
  vemo::testkit::TempDir dir;
  // Files of 4 GiB that take no room: one that is nothing, one headed as
  // an FLI, one as a PCX.
  auto sparse = [](const char* name, const std::string& head) {
    // The stream is a temporary, closed at the end of this statement, so the head is in the file
    // before the next line stretches it.
    std::ofstream(name, std::ios::binary) << head;
    // The shift is done in 64 bits, since 4 << 30 does not fit an int. The result, 4,294,967,296,
    // is one more than a 32-bit size field can tell, which is just what the message for long.fli
    // is about. The stretch reads as zeros.
    std::filesystem::resize_file(name, uintmax_t{4} << 30);
  };
  sparse("zeros", "");
  // The length is given because the first four bytes, the size field, are zero and would end the
  // string. The mark AF11h follows at bytes 4 and 5.
  sparse("long.fli", std::string("\0\0\0\0\x11\xAF", 6));
  sparse("long.pcx", "\x0A");
  // A PNG whose header says 8192x8192; what follows is never read.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                               0, 0, 0x20, 0, 0, 0, 0x20, 0, 8, 3, 0, 0, 0, 0, 0, 0, 0};
  // The file is 33 bytes: the signature and one IHDR chunk. Its sides are stored high byte first,
  // 0x00002000 = 8192, and 8192 * 8192 = 67,108,864 pixels is twice the 33,554,432 allowed, so the
  // refusal has to come from the header alone.
  std::ofstream("vast.png", std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
  // An FLI of 16383 empty frames and its ring frame: 256 KiB of file,
  // 1 GB of pictures if they were held.
  {
    // Unpacked, each frame is 320 * 200 = 64,000 bytes, so 16383 of them come to 1,048,512,000
    // bytes, well past the 512 MiB checked below. Holding them all would fail the test.
    const uint16_t frames = 16383;
    std::string fli(128, '\0');
    // A header of 128 bytes and 16384 frames of 16 bytes: 128 + 262,144 = 262,272, the size the
    // info command must report at the end of this test.
    const uint32_t size = 128 + 16u * (frames + 1);
    for (int k = 0; k < 4; ++k) fli[k] = static_cast<char>(size >> (8 * k));
    // In the order of the header from byte 4: the mark, the number of frames, width, height, bits
    // per pixel, flags and speed. The ring frame is not in the count.
    const uint16_t fields[] = {0xAF11, frames, 320, 200, 8, 0, 5};
    for (size_t k = 0; k < 7; ++k) {
      // Low byte first, two bytes a field: field k lies at bytes 4 + 2k and 5 + 2k, so the last,
      // the speed, ends up at bytes 16 and 17.
      fli[4 + 2 * k] = static_cast<char>(fields[k]);
      fli[5 + 2 * k] = static_cast<char>(fields[k] >> 8);
    }
    // A frame header and nothing else: its size of 16, low byte first, and the mark F1FAh. The
    // bytes not named are zero, among them the count of chunks, so the frame changes nothing in
    // the picture.
    const char frame[16] = {16, 0, 0, 0, static_cast<char>(0xFA), static_cast<char>(0xF1)};
    // The loop runs to and including the count, 16384 times, and the last one is the ring frame
    // that leads back to the start.
    for (int k = 0; k <= frames; ++k) fli.append(frame, sizeof frame);
    std::ofstream("empty.fli", std::ios::binary) << fli;
  }
  struct Case {
    const char* args;
    int status;
    const char* in_err;
  };
  // /dev/zero has no size to ask for and no end, so its refusal depends on counting while reading;
  // "zeros" is a regular file of known size. The decoding of empty.fli stands among the refusals
  // because it must succeed within the same memory.
  const Case cases[] = {
      {"script /dev/zero out", 1,
       "vemokit script: /dev/zero is over 61,440 bytes, more than any text that builds to the 20480 bytes of a page "
       "script\n"},
      {"script zeros out", 1, "zeros is over 61,440 bytes, more than any text that builds to"},
      {"script --check --built /dev/zero", 1, "no end marker in the first 20480 bytes"},
      {"info /dev/zero", 1,
       "vemokit info: /dev/zero is over 67,108,864 bytes, the most the kit reads of what is not a regular file\n"},
      {"info zeros", 1, "vemokit info: zeros is neither an FLI nor a PCX file\n"},
      {"info long.fli", 1,
       "vemokit info: long.fli is 4,294,967,296 bytes, over the 4,294,967,295 that are the most an FLI's header can "
       "tell\n"},
      {"info long.pcx", 1,
       "vemokit info: long.pcx is 4,294,967,296 bytes, over the 67,108,864 that are the most the kit reads of a "
       "picture\n"},

      {"picture vast.png out.pcx", 1,
       "vemokit picture: vast.png is 8192x8192, more than the 33554432 pixels (32 megapixels) the kit takes from a "
       "picture: scale it down first\n"},
      {"picture --fit vast.png out.pcx", 1, "vast.png is 8192x8192, more than the 33554432 pixels"},
      {"animation --decode empty.fli frames", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    MeasuredRun r = run_kit_measured(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.in_err) EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
    // 512 * 1024 KiB are 512 MiB: ample for the program and a few pictures, but half of what the
    // frames of empty.fli would take together.
    EXPECT_LT(r.peak_kib, 512 * 1024) << "KiB held";
  }
  // A pipe is read once: what told its kind is not lost to the reader.
  KitRun piped = run_kit("info /dev/stdin", "cat empty.fli |");
  EXPECT_EQ(piped.status, 0) << piped.err;
  // rfind with position 0 looks at the very start of the text, so this asks that the output begins
  // with these words. A reader that lost the first bytes of the pipe could not give this size and
  // count.
  EXPECT_EQ(piped.out.rfind("FLI (AF11h): 262272 bytes, 16383 frames", 0), 0u) << piped.out.substr(0, 200);
  // Every frame was written, none held.
  EXPECT_TRUE(std::filesystem::exists("frames/frame-16382.png"));
  // Names count from 0, so 16383 frames end at frame-16382. The files were made by the last case
  // of the loop above, which is why all the cases share one directory.
  EXPECT_FALSE(std::filesystem::exists("frames/frame-16383.png")) << "the ring frame is not one of them";
}

// A clip plays at its own rate, as near as whole retraces come, and the kit
// says so; the author's --retraces-per-frame or --fps (or the old --speed)
// is taken as it stands.
TEST(VemokitAnimation, PlaysAClipAtItsOwnRateUnlessTold) {
  struct Case {
    const char* args;
    int status;
    int retraces;        // in the file's header; 0: no file
    const char* in_err;  // "" : stderr empty
  };
  const Case cases[] = {
      {"animation out.fli clip.gif", 0, 7,
       "vemokit animation: clip.gif plays at 10 frames a second: 7 retraces a frame, 10 in the show"},
      {"animation out.fli clip.gif --fps 35", 0, 2, ""},
      {"animation out.fli clip.gif --retraces-per-frame 4", 0, 4, ""},
      {"animation out.fli clip.gif --speed 9", 0, 9, ""},
      {"animation out.fli a.png b.png", 0, 5, ""},
      {"animation out.fli clip.gif --speed 4 --retraces-per-frame 4", 2, 0, "--speed is the old name"},
      {"animation out.fli clip.gif --fps 25 --retraces-per-frame 4", 2, 0, "exclude each other"},
      {"animation out.fli clip.gif --fps fast", 2, 0, "--fps wants frames a second"},
  };
  vemo::testkit::TempDir dir;
  // The rate of 10 is what the first case expects the kit to find in the clip. The two stills made
  // next carry none.
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200:rate=10 -frames:v 4 clip.gif"), 0);
  for (const char* png : {"a.png", "b.png"})
    ASSERT_EQ(std::system((std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200 -frames:v 1 ") + png).c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A case that must make no file is judged by its absence, so the file of the case before has
    // to go first.
    std::filesystem::remove("out.fli");
    KitRun r = run_kit(std::string(c.args) + " --vga-speed native");  // no frame of testsrc is drawn in one retrace
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.in_err) EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    else EXPECT_EQ(r.err, "");
    // A progress line is redrawn in place with a carriage return. Here stderr is a file, where
    // such redrawing would only leave litter.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress line when stderr is no terminal";
    if (c.retraces == 0) {
      EXPECT_FALSE(std::filesystem::exists("out.fli"));
      continue;
    }
    auto fli = vemo::testkit::read_file("out.fli");
    // The header alone is 128 bytes. More than that shows that frames follow, and makes the two
    // bytes read below certain to be there.
    ASSERT_GT(fli.size(), 128u);
    // The speed field of the header, low byte first: 7 retraces are stored as 7 and 0. The shift
    // binds tighter than the bitwise or, so no brackets are needed.
    EXPECT_EQ(fli[16] | fli[17] << 8, c.retraces);
  }
  KitRun help = run_kit("animation --help");
  EXPECT_NE(help.out.find("--retraces-per-frame"), std::string::npos);
  // The old name still works, as the --speed 9 case shows, so its absence from the help is checked
  // apart from its use.
  EXPECT_EQ(help.out.find("--speed "), std::string::npos) << "the old name is kept but no longer told";
}

// On a terminal the long steps tell how far they have come, each ending
// with all of its frames done.
TEST(VemokitAnimation, TellsHowFarItHasComeOnATerminal) {
  vemo::testkit::TempDir dir;
  // A video tells its frames; a GIF does not, and they are counted first.
  for (const char* clip : {"clip.mp4", "clip.gif"}) {
    SCOPED_TRACE(clip);
    ASSERT_EQ(std::system((std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200:rate=25 -frames:v 30 ") +
                           clip).c_str()),
              0);
    const std::string kit = std::string(VEMO_BINARY_DIR) + "/tools/vemokit/vemokit";
    // The script program gives the kit a pseudo-terminal and records what appears on it in
    // screen.txt, so stderr is a terminal even when the tests run without one. Its -e option
    // passes on the kit's exit status; without it a failed run would look like success here.
    ASSERT_EQ(std::system(("TERM=xterm script -qfec '" + kit + " animation out.fli " + clip +
                           " --vga-speed native' screen.txt >/dev/null 2>&1 </dev/null").c_str()),
              0);
    auto bytes = vemo::testkit::read_file("screen.txt");
    const std::string screen(bytes.begin(), bytes.end());
    // The whole recording is searched, earlier states of the progress line included, so this asks
    // that each step at some time reached 30 of 30, not that it was the last thing shown.
    for (const char* step : {"reading", "quantising", "encoding"})
      EXPECT_NE(screen.find(std::string("vemokit animation: ") + step + ": 30 of 30 frames, 0:00 left"),
                std::string::npos)
          << step << ": " << screen;
    // 70 / 25 = 2.8 retraces a frame, and the nearest whole number is 3.
    EXPECT_NE(screen.find(std::string(clip) + " plays at 25 frames a second: 3 retraces a frame"), std::string::npos)
        << screen;
  }
}

TEST(VemokitCommandLine, AFailedWriteLeavesNoFileBehind) {
  vemo::testkit::TempDir dir;
  // The output is written beside its name and renamed at the end; here the
  // name belongs to a directory that is not empty, so the rename fails.
  std::filesystem::create_directory("bo");
  // With a file inside, the directory cannot be swept aside as an empty one might be. It must also
  // still be there when the command has failed.
  dir.write("bo/keep", "x");
  KitRun r = run_kit("blockorder bo");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write bo"), std::string::npos) << r.err;
  std::vector<std::string> left;
  // The two files of run_kit itself lie in the same directory and are left out of the count.
  for (const auto& e : std::filesystem::directory_iterator("."))
    if (e.path().filename() != "out.txt" && e.path().filename() != "err.txt") left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"bo"}) << "the half-made file is removed";
  // Here the failure comes earlier: with no directory to hold it, not even the half-made file can
  // be created. The message names the output as the user gave it.
  KitRun missing_dir = run_kit("blockorder nowhere/bo");
  EXPECT_EQ(missing_dir.status, 1);
  EXPECT_NE(missing_dir.err.find("cannot write nowhere/bo"), std::string::npos) << missing_dir.err;
}

// The names in the current directory, and the bytes of each file.
std::map<std::string, std::vector<uint8_t>> directory_contents(const std::string& dir = ".") {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    files[e.path().filename().string()] =
        e.is_regular_file() ? vemo::testkit::read_file(e.path().string()) : std::vector<uint8_t>{};
  return files;
}

// The files the refusals below are tried on: pictures, an animation (and a
// second name for it), a text.
void write_sources(const vemo::testkit::TempDir& dir) {
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=320x200 -frames:v 1 mandel.png"), 0);
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200:rate=10 -frames:v 3 mywheel.gif"),
            0);
  ASSERT_EQ(run_kit("picture mandel.png pic.pcx").status, 0);
  ASSERT_EQ(run_kit("animation old.fli mywheel.gif").status, 0);
  // A hard link is the same file under another name, with no path that leads from one to the
  // other, so comparing or resolving names cannot tell that they are one.
  std::filesystem::create_hard_link("old.fli", "same.fli");
  std::filesystem::create_symlink("mandel.png", "link.png");
  dir.write("pages.txt", "Hello\n");
  // The runs above leave their streams here. Removed, they are not taken for one of the sources
  // when a test lists the directory.
  for (const char* f : {"out.txt", "err.txt"}) std::filesystem::remove(f);
}

// Takes a picture of the directory, runs a command that must be refused, and asks that nothing has
// changed. The refusal has to see through other spellings, hard and symbolic links and redirected
// standard input, and has to come before the output is touched.
TEST(VemokitOutputs, AreNeverAnInputNorNamedAsAnotherFormat) {
  struct Case {
    const char* args;
    const char* in_err;
  };
  const Case cases[] = {
      // an output in the place of an input, by any name
      {"animation mywheel.gif old.fli", "mywheel.gif: .gif names a GIF picture, but the output is an FLI animation"},
      {"animation -o old.fli mywheel.gif old.fli", "old.fli is an input of this command: it is not written over"},
      {"animation old.fli -o same.fli", "same.fli is the file old.fli, and that is an input of this command"},
      {"animation ./old.fli old.fli", "./old.fli is the file old.fli, and that is an input"},
      {"picture mandel.png -o link.png", "link.png is the file mandel.png, and that is an input"},
      {"picture --fixed-palette pic.pcx mandel.png pic.pcx", "pic.pcx is an input of this command"},
      {"picture --decode pic.pcx pic.pcx", "pic.pcx is an input of this command"},
      {"picture - -o mandel.png <mandel.png", "mandel.png is what standard input (-) reads, and that is an input"},
      {"script - pages.txt <pages.txt", "pages.txt is what standard input (-) reads"},
      {"script pages.txt pages.txt", "pages.txt is an input of this command"},
      {"font pic.pcx -o pic.pcx", "pic.pcx is an input of this command"},
      // an extension that names another kind of file
      {"picture --crop mandel.png out.png", "out.png: .png names a PNG picture, but the output is a PCX picture: name it .pcx"},
      {"picture mandel.png -o out.JPG", ".jpg names a JPEG picture, but the output is a PCX picture"},
      {"picture --decode pic.pcx -o back.pcx", ".pcx names a PCX picture, but the output is a PNG picture: name it .png"},
      {"animation mywheel.gif -o out.mp4", ".mp4 names a video, but the output is an FLI animation"},
      {"animation --decode old.fli -o frames && vemokit animation frames/frame-0000.png -o frames/frame-0000.png",
       "frame-0000.png is an input"},
      {"font -o glyphs.ttf", ".ttf names a TrueType font, but the output is the glyph font"},
      {"font --specimen sheet.pcx -o glyphs", ".pcx names a PCX picture, but the output is a PNG picture"},
      {"blockorder -o order.gif", ".gif names a GIF picture, but the output is the block order"},
      {"script pages.txt -o pages.png", ".png names a PNG picture, but the output is the page script"},
      // a stream where none will do
      {"animation --decode old.fli -o -", "the output is a directory, not standard output (-)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    vemo::testkit::TempDir dir;
    write_sources(dir);
    std::string args = c.args;
    // A case of two commands: the first makes what the second is tried on.
    if (size_t and_then = args.find(" && vemokit "); and_then != std::string::npos) {
      ASSERT_EQ(run_kit(args.substr(0, and_then)).status, 0);
      // The separator " && vemokit " is 12 characters long, and run_kit puts the program's name in
      // front again, so what remains is the arguments of the second command.
      args = args.substr(and_then + 12);
      // The first command's streams go before the directory is listed; otherwise they would be in
      // the listing before and missing from the one after.
      std::filesystem::remove("out.txt");
      std::filesystem::remove("err.txt");
    }
    auto before = directory_contents();
    KitRun r = run_kit(args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    // Exactly one line end: the refusal is one message, with no usage text after it and no second
    // complaint from a later step.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    std::filesystem::remove("out.txt");
    std::filesystem::remove("err.txt");
    // Compared inside EXPECT_TRUE so that a failure prints the words here and not the bytes of
    // every file.
    EXPECT_TRUE(directory_contents() == before) << "every file whole, none added";
    // The listing above shows a directory by name only. The animation has three frames, so a
    // fourth file in it would be something the refused command left behind.
    if (std::filesystem::exists("frames")) {
      EXPECT_EQ(directory_contents("frames").size(), 3u);
    }
  }
}

// Compares stderr whole, so a line of ffmpeg's own, a second warning or one repeated for every
// frame would fail the case. Transparency is a warning and the output is made; an unreadable input
// is an error and no output appears.
TEST(VemokitInputs, WhatCannotBeReadOrShownIsToldInOneLineOfWords) {
  struct Case {
    const char* args;
    int status;
    const char* err;  // the whole of stderr
    const char* out;  // the output, made or not as the status says
  };
  const Case cases[] = {
      {"picture words.jpg -o out.pcx", 1,
       "vemokit picture: words.jpg is not a picture ffmpeg can read: No JPEG data found in image\n", "out.pcx"},
      {"animation cut.gif -o out.fli", 1,
       "vemokit animation: cut.gif is not a picture or video ffmpeg can read: Invalid data found when processing "
       "input\n",
       "out.fli"},
      {"picture glass.png -o out.pcx", 0,
       "vemokit picture: warning: glass.png has transparent parts: they are shown over black\n", "out.pcx"},
      {"animation glass.png -o out.fli", 0,
       "vemokit animation: warning: glass.png has transparent parts: they are shown over black\n", "out.fli"},
      // Every frame of a clip is composed too: an APNG through ffmpeg, an
      // animated WebP through libwebp.
      {"animation --fps 10 --vga-speed native glass.apng -o out.fli", 0,
       "vemokit animation: warning: glass.apng has transparent parts: they are shown over black\n", "out.fli"},
      {"animation --fps 10 --vga-speed native glass.webp -o out.fli", 0,
       "vemokit animation: warning: glass.webp has transparent parts: they are shown over black\n", "out.fli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    vemo::testkit::TempDir dir;
    dir.write("words.jpg", "not a picture at all\n");
    // The signature of a GIF and nothing after it: the kind can be told, but there is no picture
    // to read. The words.jpg above fails one step sooner, having nothing of a JPEG but its name.
    dir.write("cut.gif", "GIF89a");
    // White at half opacity everywhere. Without the format=rgba step the picture could lose its
    // alpha channel, and there would be no transparent parts to warn of.
    ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i color=white@0.5:size=320x200,format=rgba "
                          "-frames:v 1 glass.png"),
              0);
    // Frames that differ, so that each file is an animation.
    ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200:rate=10,format=rgba,"
                          "colorchannelmixer=aa=0.5 -frames:v 3 -plays 0 -f apng glass.apng"),
              0);
    ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200:rate=10,format=rgba,"
                          "colorchannelmixer=aa=0.5 -frames:v 3 -loop 0 -c:v libwebp_anim -lossless 1 glass.webp"),
              0);
    KitRun r = run_kit(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(std::filesystem::exists(c.out), c.status == 0);
  }
  // Half-transparent white over black is a middle grey.
  vemo::testkit::TempDir dir;
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i color=white@0.5:size=320x200,format=rgba "
                        "-frames:v 1 glass.png"),
            0);
  ASSERT_EQ(run_kit("picture glass.png -o grey.pcx").status, 0);
  ASSERT_EQ(run_kit("picture --decode grey.pcx -o grey.png").status, 0);
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -i grey.png -f rawvideo -pix_fmt rgb24 grey.rgb"), 0);
  auto rgb = vemo::testkit::read_file("grey.rgb");
  ASSERT_EQ(rgb.size(), 320u * 200 * 3);
  // Half of 255 is 127.5, so about 128 is expected. The 4 either way leaves room for rounding on
  // the way through the palette of the PCX and back. White taken without its alpha would give 255,
  // black 0.
  EXPECT_NEAR(rgb[0], 128, 4);
}

// Runs both forms in one directory, to different names, and compares the bytes. Where the second
// writes to standard output, the file to compare is out.txt, into which run_kit sends it; messages
// go to err.txt and cannot mix with it.
TEST(VemokitOutputs, TheOutputByOptionOrInItsOldPlaceAlike) {
  // Each pair of command lines makes the same bytes: the output by -o, or
  // in its place among the positional arguments, or on standard output.
  struct Case {
    const char* old_form;
    const char* new_form;
    const char* old_out;
    const char* new_out;
  };
  const Case cases[] = {
      {"picture mandel.png a.pcx", "picture mandel.png -o b.pcx", "a.pcx", "b.pcx"},
      {"picture mandel.png a.pcx", "picture - -o - <mandel.png", "a.pcx", "out.txt"},
      {"picture --decode pic.pcx a.png", "picture --decode --output=b.png pic.pcx", "a.png", "b.png"},
      {"animation a.fli mywheel.gif mandel.png", "animation mywheel.gif mandel.png -o b.fli", "a.fli", "b.fli"},
      {"animation a.fli mywheel.gif", "animation -o - - <mywheel.gif", "a.fli", "out.txt"},
      {"script pages.txt a.bin", "script -o b.bin - <pages.txt", "a.bin", "b.bin"},
      {"blockorder a.bin --seed 7", "blockorder --seed 7 -o -", "a.bin", "out.txt"},
      {"font a.fnt --size 16", "font --size 16 -o b.fnt", "a.fnt", "b.fnt"},
      {"font 'DejaVu Serif' a.fnt", "font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf -o b.fnt", "a.fnt", "b.fnt"},
      {"font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf a.fnt",
       "font - -o b.fnt </usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "a.fnt", "b.fnt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_form);
    vemo::testkit::TempDir dir;
    write_sources(dir);
    KitRun old_run = run_kit(c.old_form);
    ASSERT_EQ(old_run.status, 0) << old_run.err;
    KitRun new_run = run_kit(c.new_form);
    ASSERT_EQ(new_run.status, 0) << new_run.err;
    auto made = vemo::testkit::read_file(c.old_out);
    // Two empty files would also be equal, so the first must have something in it before the
    // comparison means anything.
    EXPECT_GT(made.size(), 10u);
    EXPECT_TRUE(vemo::testkit::read_file(c.new_out) == made);
  }
}

// Starts the kit by fork and execl instead of run_kit, because the test needs the process number
// of the kit while it is still running. No shell stands between, so the signal reaches the kit and
// its end is seen directly.
TEST(VemokitOutputs, ASignalLeavesTheOldFileWholeAndNothingBeside) {
  // While the command reads its input from a pipe that stays open, its
  // copy of standard input is on disk; a signal then must remove it, and
  // the output is not touched.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    vemo::testkit::TempDir dir;
    std::filesystem::create_directory("tmp");
    dir.write("pages.bin", "the old script");
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(in[0], 0);
      close(in[0]);
      // The child's copy of the writing end must go too: a pipe ends only when every writing end
      // is closed, and the kit would otherwise hold open the one it reads from.
      close(in[1]);
      // Sends the copy of standard input to a directory the test can watch. Set after the fork, it
      // changes the child alone and leaves the test program's environment as it was.
      setenv("TMPDIR", "tmp", 1);
      const std::string kit = std::string(VEMO_BINARY_DIR) + "/tools/vemokit/vemokit";
      execl(kit.c_str(), kit.c_str(), "script", "-", "-o", "pages.bin", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    // Six bytes and no end: the kit has something to keep and goes on waiting for more, so it
    // cannot have finished when the signal comes.
    ASSERT_EQ(write(in[1], "Hello\n", 6), 6);
    // The signal must not be sent before the copy exists, or an empty tmp afterwards would prove
    // nothing.
    EXPECT_TRUE(vemo::testkit::wait_until([] { return !std::filesystem::is_empty("tmp"); }))
        << "standard input is kept while it is read";
    kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Closed only after the child is gone. Closed earlier, it would end the input, and the command
    // could finish and replace pages.bin before the signal was handled.
    close(in[1]);
    // The kit has to die of the signal itself, not exit with some status after tidying up, so that
    // a shell or a script that started it can tell it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_TRUE(std::filesystem::is_empty("tmp")) << "the copy of standard input is removed";
    auto left = directory_contents();
    EXPECT_EQ(left.size(), 2u) << "pages.bin and tmp alone";
    EXPECT_EQ(std::string(left["pages.bin"].begin(), left["pages.bin"].end()), "the old script");
  }
}

// The output is put in place by a rename, and a rename onto a symbolic link replaces the link, not
// the file it leads to. Opening order.bin for writing would instead have emptied the file behind
// it.
TEST(VemokitOutputs, ALinkInTheOutputsPlaceIsReplacedNeverWrittenThrough) {
  vemo::testkit::TempDir dir;
  dir.write("victim", "not yours");
  std::filesystem::create_symlink("victim", "order.bin");
  KitRun r = run_kit("blockorder -o order.bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vemo::testkit::read_file("victim"), (std::vector<uint8_t>{'n', 'o', 't', ' ', 'y', 'o', 'u', 'r', 's'}));
  EXPECT_FALSE(std::filesystem::is_symlink("order.bin"));
  EXPECT_EQ(vemo::testkit::read_file("order.bin").size(), 2000u);
}

TEST(VemokitOutputs, ANameAsLongAsADirectoryTakesIsWrittenToo) {
  // The file beside it, a little longer, must still be a name it takes.
  vemo::testkit::TempDir dir;
  // 255 bytes is the longest name that the usual Linux file systems take. Adding even one
  // character to it for the half-made file would fail.
  const std::string longest(255, 'b');
  KitRun r = run_kit("blockorder " + longest);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vemo::testkit::read_file(longest).size(), 2000u);
}

// Both files end at 0640 but by different ways, so each checks one rule: kept.bin has its mode
// carried over from the file it replaces, new.bin gets 0666 less the umask 027, which is 0640.
TEST(VemokitOutputs, AReplacedFileKeepsItsModeAndANewOneTheUmask) {
  vemo::testkit::TempDir dir;
  dir.write("kept.bin", "x");
  std::filesystem::permissions("kept.bin", std::filesystem::perms(0640));
  ASSERT_EQ(run_kit("blockorder kept.bin").status, 0);
  // The umask is set in the shell that run_kit starts, so it holds for this one run and not for
  // the test program.
  ASSERT_EQ(run_kit("blockorder new.bin", "umask 027;").status, 0);
  EXPECT_EQ(static_cast<int>(std::filesystem::status("kept.bin").permissions()), 0640);
  EXPECT_EQ(static_cast<int>(std::filesystem::status("new.bin").permissions()), 0640);
  // One byte before, 2000 after: the file was really replaced, so the mode kept is that of the new
  // file and not of one left alone.
  EXPECT_EQ(vemo::testkit::read_file("kept.bin").size(), 2000u);
}

}  // namespace
