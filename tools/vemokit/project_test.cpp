// vemokit new and build, as an author uses them: a folder of placeholders,
// a show built from it that plays to its end, and builds after an edit that
// remake the edited part alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "picture.h"
#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;
namespace fs = std::filesystem;

// The path comes from built() rather than from PATH, so the tests run the vemokit of this build
// tree and not one installed on the machine.
std::string kit() { return built("tools/vemokit/vemokit"); }

// The data files a build names as made, in its order.
std::vector<std::string> made(const std::string& out) {
  // The result keeps the order of the lines, so a caller that compares it with a vector checks the
  // order of the build as well as its contents.
  std::vector<std::string> files;
  for (const std::string& line : split_lines(out)) {
    const std::string head = "vemokit build: made ";
    // rfind with position 0 looks for the head at the start of the line alone. The name runs from
    // there to the next space: in "vemokit build: made vemodata.003 ..." the head is 20 characters
    // long and the space is at 32, so 12 characters are taken. With no space after the name, find
    // gives npos, the count becomes huge and substr stops at the end of the line.
    if (line.rfind(head, 0) == 0) files.push_back(line.substr(head.size(), line.find(' ', head.size()) - head.size()));
  }
  return files;
}

// Each test has its own TempDir with a new source folder "mine" in it. The commands run in
// dir_.path(), while the test bodies open "mine" and "myshow" by relative path, so the two agree
// only as long as the test process itself works in that directory too.
class Project : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on without its source
  // folder.
  void SetUp() override {
    Finished n = run_program({kit(), "new", "mine"}, dir_.path());
    ASSERT_EQ(n.status, 0) << n.err;
  }
  // The status is left to the caller, because some tests need a build that fails.
  Finished build() { return run_program({kit(), "build", "mine", "myshow"}, dir_.path()); }
  TempDir dir_;
};

TEST_F(Project, NewNamesEveryPartInTheOrderTheShowShowsIt) {
  // A set, because directory_iterator gives its entries in no specified order. Comparing whole
  // sets also catches a file too many, not just a missing one.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("mine")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"01-intro-picture.png", "02-intro-animation", "03-intro-picture.png",
                                          "04-intro-picture.png", "05-intro-animation", "06-title.png",
                                          "07-title-dissolve.txt", "08-pages.txt", "09-dots-background.png",
                                          "10-tiles-picture.png", "11-last-picture.png", "font.txt", "music.xm",
                                          "README.txt"}));
  auto readme = read_file("mine/README.txt");
  std::string text(readme.begin(), readme.end());
  for (const std::string& name : names) {
    if (name == "README.txt") continue;
    EXPECT_NE(text.find(name), std::string::npos) << name << " is not in the README";
  }
  // A folder that is there and holds something is never written into.
  Finished again = run_program({kit(), "new", "mine"}, dir_.path());
  // Status 1 is for a well-formed command that could not be carried out; a wrong command line
  // gives 2, as the test of the output option checks.
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already there"), std::string::npos) << again.err;
}

TEST_F(Project, BuildMakesAShowThatPlaysToItsEnd) {
  Finished b = build();
  ASSERT_EQ(b.status, 0) << b.err;
  std::vector<std::string> files = made(b.out);
  // The order counts here, and the files of the numbered sources follow their numbers:
  // 04-intro-picture.png becomes vemodata.000, the fourth entry. A new part therefore has to be
  // put at its place in this list, not just at its end.
  EXPECT_EQ(files, (std::vector<std::string>{"vemodata.003", "vemodata.666", "vemodata.002", "vemodata.000",
                                             "vemodata.347", "vemodata.112", "vemodata.004", "vemodata.008",
                                             "vemodata.005", "vemodata.006", "vemodata.001", "vemodata.007",
                                             "vemodata.911", "vemo.exe", "vemodata.69"}))
      << b.out;
  EXPECT_EQ(b.err.find("error"), std::string::npos) << b.err;
  Finished play = run_program({built("src/platform/vemo-play"), "--headless", "-C", "myshow", "--frame-log", "show.log"},
                              dir_.path());
  ASSERT_EQ(play.status, 0) << play.err;
  EXPECT_NE(play.out.find("Tanks for visaing VEMO!"), std::string::npos) << play.out;
  EXPECT_EQ(play.err.find("warning"), std::string::npos) << "the music and its player are there: " << play.err;
  // The run ends on the last picture, the one built from 11-last-picture.png.
  std::vector<std::string> log = lines_of("show.log");
  // This has to be fatal: log.back() below is undefined on an empty log.
  ASSERT_GT(log.size(), 2000u) << "the intro, six pages and four effects";
  vemo::kit::DecodedPcx finale = vemo::kit::decode_pcx(read_file("myshow/vemodata.001"));
  ASSERT_EQ(finale.picture.pixels.size(), 64000u);
  // The expected checksum is rebuilt from the show's own file: first the narrowed palette, then
  // the pixels. A CRC depends on the order of its bytes, so this must stay the layout that the
  // player's frame log is computed over.
  vemo::kit::Palette p6 = vemo::kit::narrow(finale.picture.palette);
  std::vector<uint8_t> frame(p6.begin(), p6.end());
  frame.insert(frame.end(), finale.picture.pixels.begin(), finale.picture.pixels.end());
  // The checksum is the last field of a log line, so the text after the last space is compared.
  EXPECT_EQ(log.back().substr(log.back().rfind(' ') + 1), crc32_hex(frame.data(), frame.size()));
}

TEST_F(Project, ASecondBuildRemakesOnlyWhatChanged) {
  ASSERT_EQ(build().status, 0);
  Finished same = build();
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(made(same.out).empty()) << same.out;
  EXPECT_NE(same.out.find("up to date"), std::string::npos) << same.out;

  struct Edit {
    const char* what;
    std::function<void()> edit;
    std::vector<std::string> remade;
  };
  // The edits pile up, as none is undone: each build is measured against the one before it, so an
  // edit must really change something at its turn. They cover more than altered sources: a frame
  // that is removed must count as a change of its animation, and a spoilt output must be remade
  // although its source is the same.
  const std::vector<Edit> edits = {
      {"a picture", [] { fs::copy_file("mine/01-intro-picture.png", "mine/04-intro-picture.png",
                                       fs::copy_options::overwrite_existing); },
       {"vemodata.000"}},
      {"a frame of an animation", [] { fs::remove("mine/05-intro-animation/frame-24.png"); }, {"vemodata.347"}},
      {"the pages", [&] { dir_.write("mine/08-pages.txt", std::string("Only\none page\n****\n")); }, {"vemodata.008"}},
      {"the dissolve", [&] { dir_.write("mine/07-title-dissolve.txt", std::string("centre\n")); }, {"vemodata.004"}},
      {"a data file of the show itself", [&] { dir_.write("myshow/vemodata.006", std::string("spoilt")); },
       {"vemodata.006"}},
  };
  for (const Edit& e : edits) {
    e.edit();
    Finished b = build();
    ASSERT_EQ(b.status, 0) << e.what << ": " << b.err;
    // Equality, not a search: a part remade without need fails the case just as a part left out
    // does.
    EXPECT_EQ(made(b.out), e.remade) << e.what << ":\n" << b.out;
  }
  // Checked after all the builds, so that anything a rebuild leaves behind shows up. Besides the
  // data files and vemo.exe, only .vemokit-build may be there.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator("myshow")) left.insert(e.path().filename().string());
  for (const std::string& name : left)
    EXPECT_TRUE(name.rfind("vemodata.", 0) == 0 || name == "vemo.exe" || name == ".vemokit-build")
        << name << " is left in the show";
}

TEST_F(Project, TheOutputByOptionOrInItsOldPlaceAlike) {
  // As every command of the kit, new, build and watch take their output by
  // -o as well as in its place after the source.
  ASSERT_EQ(build().status, 0);
  Finished same = run_program({kit(), "build", "mine", "-o", "myshow"}, dir_.path());
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(made(same.out).empty()) << "-o myshow is the show built before: " << same.out;
  Finished n = run_program({kit(), "new", "--output", "other"}, dir_.path());
  ASSERT_EQ(n.status, 0) << n.err;
  EXPECT_TRUE(fs::is_regular_file("other/README.txt"));
  // The arguments leave out the program, which the loop puts in front. An output given both in its
  // place and by -o counts as one argument too many, and neither of the two wins.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } refused[] = {
      {{"build", "mine"}, "no output: name it with -o DIR"},
      {{"build", "mine", "a", "-o", "b"}, "too many arguments"},
      {{"build", "mine", "-o", ""}, "-o needs a file name"},
      {{"new", "x", "-o", "y"}, "too many arguments"},
      {{"new"}, "missing arguments"},
      {{"watch", "mine", "a", "-o", "b"}, "too many arguments"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> argv = {kit()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Finished r = run_program(argv, dir_.path());
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The refusal must come before any writing, so none of the names used above may exist now.
  for (const char* name : {"x", "y", "a", "b"}) EXPECT_FALSE(fs::exists(name)) << name;
}

TEST_F(Project, AMissingPartGetsItsPlaceholderWithAWarning) {
  fs::remove("mine/06-title.png");
  fs::remove_all("mine/02-intro-animation");
  fs::remove("mine/font.txt");
  Finished b = build();
  // A missing part is a warning and not an error, so the status stays 0.
  ASSERT_EQ(b.status, 0) << b.err;
  for (const char* part : {"06-title.png", "02-intro-animation", "font.txt"})
    EXPECT_NE(b.err.find(std::string("has no ") + part), std::string::npos) << part << ": " << b.err;
  for (const char* file : {"vemodata.112", "vemodata.666", "vemodata.007"})
    EXPECT_TRUE(fs::is_regular_file(std::string("myshow/") + file)) << file;
  // The placeholder is the one vemokit new writes: putting it back changes
  // the show's file in nothing.
  auto title = read_file("myshow/vemodata.112");
  Finished n = run_program({kit(), "new", "fresh"}, dir_.path());
  ASSERT_EQ(n.status, 0) << n.err;
  // Without an overwrite option copy_file throws if the target exists, so this line also requires
  // that the build kept its placeholder out of the source folder.
  fs::copy_file("fresh/06-title.png", "mine/06-title.png");
  ASSERT_EQ(build().status, 0);
  EXPECT_EQ(read_file("myshow/vemodata.112"), title);
}

TEST_F(Project, WhatCannotBeBuiltIsRefusedAndTheOldFilesStayWhole) {
  ASSERT_EQ(build().status, 0);
  auto pages = read_file("myshow/vemodata.008");
  // Kept as bytes so that the last case can put the file back exactly as it was.
  const std::vector<uint8_t> dissolve = read_file("mine/07-title-dissolve.txt");
  struct Refused {
    const char* what;
    std::function<void()> edit;
    const char* says;
    std::function<void()> undo;
  };
  const std::vector<Refused> cases = {
      {"a word too long for any line of a page",
       [&] { dir_.write("mine/08-pages.txt", std::string("Supercalifragilisticexpialidocious\n****\n")); },
       "08-pages.txt:1", [] {}},
      {"two sources for one part",
       [&] { fs::copy_file("mine/01-intro-picture.png", "mine/01-intro-picture.jpg"); }, "keep one of them",
       [] { fs::remove("mine/01-intro-picture.jpg"); }},
      {"a dissolve the kit does not know", [&] { dir_.write("mine/07-title-dissolve.txt", std::string("zigzag\n")); },
       "is not random, raster", [&] { dir_.write("mine/07-title-dissolve.txt", dissolve); }},
  };
  for (const Refused& c : cases) {
    c.edit();
    Finished b = build();
    EXPECT_EQ(b.status, 1) << c.what;
    // The status is 1 for every case, so it is the message that tells one refusal from another.
    // For the long word it must name the file and the line, "08-pages.txt:1".
    EXPECT_NE(b.err.find(c.says), std::string::npos) << c.what << ": " << b.err;
    EXPECT_EQ(read_file("myshow/vemodata.008"), pages) << c.what;
    c.undo();
  }
  // A part that cannot be made does not keep the others from being made.
  dir_.write("mine/08-pages.txt", std::string("Supercalifragilisticexpialidocious\n****\n"));
  fs::copy_file("mine/01-intro-picture.png", "mine/11-last-picture.png", fs::copy_options::overwrite_existing);
  Finished partly = build();
  EXPECT_EQ(partly.status, 1);
  // The pages fail, the last picture is new and the rest is up to date, so exactly one file is
  // made even though the status is 1.
  EXPECT_EQ(made(partly.out), std::vector<std::string>{"vemodata.001"}) << partly.out;
  EXPECT_NE(partly.err.find("is not complete: 1 part could not be made"), std::string::npos) << partly.err;
  EXPECT_EQ(read_file("myshow/vemodata.008"), pages);
  for (const auto& e : fs::directory_iterator("myshow"))
    EXPECT_NE(e.path().filename().string().find(".vemodata"), 0u) << "a side file is left: " << e.path();
  // A directory of someone else's files is not built into.
  fs::create_directory("theirs");
  dir_.write("theirs/notes.txt", std::string("mine"));
  Finished b = run_program({kit(), "build", "mine", "theirs"}, dir_.path());
  EXPECT_EQ(b.status, 1);
  EXPECT_NE(b.err.find("did not make"), std::string::npos) << b.err;
  EXPECT_EQ(fs::directory_iterator("theirs")->path().filename(), "notes.txt");
}

TEST_F(Project, WatchBuildsAgainAndReplaysFromThePartThatChanged) {
  // Headless, so that each replay runs through at once in the virtual clock.
  Started w = start_program({kit(), "watch", "--speed", "native", "mine", "myshow"}, dir_.path(),
                            {"DISPLAY", "WAYLAND_DISPLAY"});
  // Reads the whole output file again at each call, because the program is still writing to it.
  auto out = [&] {
    auto b = read_file(w.out_path);
    return std::string(b.begin(), b.end());
  };
  // A build quantises pictures: on a slow machine (a sanitizer's) it takes a while.
  constexpr int kBuildSeconds = 120;
  // The first edit must wait for this line: made earlier, it could go into the first build and
  // never show as a change.
  ASSERT_TRUE(wait_until([&] { return out().find("vemokit watch: watching mine") != std::string::npos; }, kBuildSeconds))
      << out();
  struct Change {
    std::function<void()> edit;
    const char* plays;  // the line of the replay
    const char* remade;
  };
  // In the new text the first **** closes page 1, so "A new page" is page 2, and the replay is
  // expected to start there.
  const std::vector<Change> changes = {
      {[] { fs::copy_file("mine/01-intro-picture.png", "mine/10-tiles-picture.png", fs::copy_options::overwrite_existing); },
       "playing myshow from effect:tiles", "made vemodata.006"},
      {[&] { dir_.write("mine/08-pages.txt", std::string("Hello from\nmy own show!\n****\nA new page\n****\n")); },
       "playing myshow from page:2", "made vemodata.008"},
  };
  for (const Change& c : changes) {
    // Taken before the edit, so that only output written after it can satisfy the checks; a line
    // from an earlier round lies before this offset.
    size_t seen = out().size();
    c.edit();
    ASSERT_TRUE(wait_until([&] { return out().find(c.plays, seen) != std::string::npos; }, kBuildSeconds))
        << c.plays << "\n" << out();
    // The wait ends at the replay's line, so the "made" line must have been printed before it to
    // be found here.
    std::string since = out().substr(seen);
    EXPECT_NE(since.find(c.remade), std::string::npos) << since;
    EXPECT_EQ(made(since).size(), 1u) << since;
  }
  // The signal goes to the watch process alone, so it has to end a running replay itself, which
  // the last check looks for.
  kill(w.pid, SIGTERM);
  Finished r = finish_program(w, 30);
  // SIGTERM is 15, so the status expected is 143, the shell's way of writing an end by that
  // signal.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(processes_in(fs::absolute("myshow").string()).empty()) << "a replay is left running";
}

}  // namespace
