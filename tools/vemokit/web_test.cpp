// vemokit web: a page carries the show's files and nothing else, and is put
// in place whole without ever taking a directory the user owns.
#include "web.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "image.h"
#include "testkit/testkit.h"

namespace vemo::kit {
namespace {

namespace fs = std::filesystem;

// A stand-in for the show built for the web, a show of a few files, and
// the page's options to make the one from the other. Runs in a fresh
// temporary directory.
struct Fixture {
  // Declared before `options` and built before the constructor body runs, so the relative paths
  // below already land in the temporary directory.
  testkit::TempDir dir;
  WebOptions options;
  Fixture() {
    fs::create_directory("player");
    // Each file holds its own name as its text. The four names are the ones make_web_page requires
    // before it does anything else; with no chiptune3.js among them, the page is made without a
    // music player.
    for (const char* f : {"vemo.js", "vemo.wasm", "vemo-page.js", "vemo-page.css"}) dir.write(std::string("player/") + f, f);
    // The marker comment must be in the template: make_web_page swaps it for the manifest and
    // throws when it cannot find it.
    dir.write("player/index.html", "<html><!--vemo-show--></html>\n");
    options.player_dir = "player";
    fs::create_directory("show");
    dir.write("show/vemo.exe", "program");
    for (const char* n : {"vemodata.000", "vemodata.007", "vemodata.008", "vemodata.347", "vemodata.911"})
      dir.write(std::string("show/") + n, std::string("data of ") + n);
    // This text never reaches a page: vemodata.69 is a program, so the page gets an entry line
    // under that name in place of the bytes.
    dir.write("show/vemodata.69", "player");
  }
};

std::string text_of(const std::string& path) {
  auto b = testkit::read_file(path);
  return std::string(b.begin(), b.end());
}

// Every name in `dir`, recursively, relative to it.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  // The iterator does not follow links to directories, and directories are listed without the
  // trailing "/" that the page's own marker file uses.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// Nothing of a page under construction stays beside its target.
void expect_nothing_beside(const std::string& context) {
  // Looks only in the current directory, which is the parent of the targets these tests use and so
  // the place where make_web_page puts its ".making-" directory.
  for (const auto& e : fs::directory_iterator("."))
    EXPECT_EQ(e.path().filename().string().find(".making-"), std::string::npos) << context << ": " << e.path();
}

TEST(WebPage, CarriesOnlyTheRegularFilesTheShowReads) {
  Fixture f;
  // The name looks like a data file's, but the show does not ask for it. Files are chosen by the
  // show's list, not by a pattern.
  f.dir.write("show/vemodata.009", "not the show's");
  f.dir.write("show/notes.txt", "mine");
  f.dir.write("show/music.mod", "the real music");
  fs::remove("show/vemodata.911");
  fs::create_symlink("music.mod", "show/vemodata.911");  // a link inside the show is followed
  auto warnings = make_web_page("show", "page", f.options);
  EXPECT_TRUE(warnings.empty());
  // A set compares names without their order; the order is checked in the manifest below.
  // music.mod is absent although its bytes are carried under the name of the link.
  EXPECT_EQ(names_in("page/show"),
            (std::set<std::string>{"vemo.exe", "vemodata.000", "vemodata.007", "vemodata.008", "vemodata.347",
                                   "vemodata.69", "vemodata.911"}));
  EXPECT_FALSE(fs::is_symlink("page/show/vemodata.911"));
  EXPECT_EQ(text_of("page/show/vemodata.911"), "the real music");
  EXPECT_EQ(text_of("page/show/vemodata.69"), "vemo-entry vemomuz\n");
  std::string index = text_of("page/index.html");
  // vemo.exe is put first, then the data files in the order the show names them, which is not
  // sorted: 347 comes before 007.
  EXPECT_NE(index.find("\"files\":[\"vemo.exe\",\"vemodata.000\",\"vemodata.347\",\"vemodata.007\",\"vemodata.008\","
                       "\"vemodata.69\",\"vemodata.911\"]"),
            std::string::npos)
      << index;
  EXPECT_EQ(index.find("vemodata.009"), std::string::npos);
}

TEST(WebPage, RefusesAShowFileThatIsNoRegularFileOfTheShow) {
  struct Case {
    const char* rule;
    std::function<void()> make;
    const char* expected;
  };
  // The cases capture nothing and work by relative paths, so each must run while a Fixture is
  // alive. The /dev/zero case expects the message about a link, because where a link leads is
  // checked before the type of the file.
  const Case cases[] = {
      {"a link to a file outside the show",
       [] {
         std::FILE* s = std::fopen("secret", "w");
         std::fputs("secret", s);
         std::fclose(s);
         fs::remove("show/vemodata.007");
         fs::create_symlink(fs::absolute("secret"), "show/vemodata.007");
       },
       "show/vemodata.007 is a link to "},
      {"a relative link out of the show",
       [] {
         std::FILE* s = std::fopen("secret", "w");
         std::fclose(s);
         fs::remove("show/vemodata.008");
         // A link's target is resolved from the directory that holds the link, so this one reaches
         // the file beside "show".
         fs::create_symlink("../secret", "show/vemodata.008");
       },
       ", outside the show directory"},
      {"a FIFO", [] { fs::remove("show/vemodata.008"), mkfifo("show/vemodata.008", 0644); },
       "show/vemodata.008 is a FIFO, not a file a page can carry"},
      {"a directory", [] { fs::remove("show/vemodata.347"), fs::create_directory("show/vemodata.347"); },
       "show/vemodata.347 is a directory, not a file a page can carry"},
      {"a device", [] { fs::remove("show/vemodata.000"), fs::create_symlink("/dev/zero", "show/vemodata.000"); },
       "show/vemodata.000 is a link to /dev/zero, outside the show directory"},
      {"a link that leads to itself",
       [] { fs::remove("show/vemodata.911"), fs::create_symlink("vemodata.911", "show/vemodata.911"); },
       "show/vemodata.911 cannot be read: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    // A new show for each case, so that what one case breaks is not seen by the next.
    Fixture f;
    c.make();
    try {
      make_web_page("show", "page", f.options);
      ADD_FAILURE() << c.rule << ": made a page";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.rule << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists("page")) << c.rule;
    // The data files are checked after the temporary directory is made, so a refusal here also
    // shows that the directory is removed on the way out.
    expect_nothing_beside(c.rule);
  }
}

TEST(WebPage, WarnsOfAFileTooLargeForAPage) {
  Fixture f;
  // 16 MiB plus 1 MiB gives the 17 in the message. The limit itself passes without a warning,
  // since only a larger size is reported.
  fs::resize_file("show/vemodata.347", kPageFileWarning + (1 << 20));
  auto warnings = make_web_page("show", "page", f.options);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "show/vemodata.347 is 17 MiB: the page downloads it whole before the show starts (a page "
                         "should carry no file over 16 MiB)");
  // The warning does not stop the copy: the file is in the page at its full size.
  EXPECT_EQ(fs::file_size("page/show/vemodata.347"), kPageFileWarning + (1 << 20));
}

TEST(WebPage, NeverTakesADirectoryItDidNotWrite) {
  struct Case {
    const char* rule;
    std::function<void()> make;  // puts something at "page"
    const char* expected;
  };
  const Case cases[] = {
      {"a directory of the user's",
       [] {
         fs::create_directories("page/.git");
         std::FILE* s = std::fopen("page/README.md", "w");
         std::fclose(s);
       },
       "page is not empty and not a show's page made by vemokit web: give a new or empty directory, or --force"},
      {"a directory that only looks like a page",
       [] {
         fs::create_directory("page");
         // The empty index.html holds no manifest, so the directory is not taken for an old page,
         // whatever its other names are.
         for (const char* n : {"page/vemo.wasm", "page/index.html", "page/mine.c"}) std::fclose(std::fopen(n, "w"));
       },
       "not a show's page made by vemokit web"},
      {"a file", [] { std::fclose(std::fopen("page", "w")); }, "page exists and is not a directory"},
      {"a link to a directory",
       [] {
         fs::create_directory("elsewhere");
         fs::create_directory_symlink("elsewhere", "page");
       },
       "page is a symbolic link: give the directory itself"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.make();
    // Taken over the whole working directory, so the comparison also catches anything left beside
    // "page" and any change of names in the show.
    std::set<std::string> before = names_in(".");
    try {
      make_web_page("show", "page", f.options);
      ADD_FAILURE() << c.rule << ": made a page";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.rule << ": " << e.what();
    }
    EXPECT_EQ(names_in("."), before) << c.rule;
  }
  // A page of this command's that the user has added a file to.
  Fixture f;
  make_web_page("show", "page", f.options);
  f.dir.write("page/notes.txt", "mine");
  std::set<std::string> before = names_in("page");
  try {
    make_web_page("show", "page", f.options);
    ADD_FAILURE() << "replaced a page holding a file of the user's";
  } catch (const Error& e) {
    // One foreign file gives "it" and no count; with two, the message would add "and 1 more" and
    // say "them".
    EXPECT_EQ(std::string(e.what()), "page is a show's page, but holds notes.txt that vemokit web did not write: "
                                     "move it away, or give --force to replace it all");
  }
  EXPECT_EQ(names_in("page"), before);
  // The page beside the show may not take the show itself.
  f.options.force = true;
  // "." is an ancestor of the show, and that check comes before `force` is looked at, so force
  // cannot override it. The next line gives the same directory by its absolute path.
  EXPECT_THROW(make_web_page("show", ".", f.options), Error);
  EXPECT_THROW(make_web_page("show", fs::current_path().string(), f.options), Error);
  EXPECT_TRUE(fs::exists("show/vemodata.000"));
}

TEST(WebPage, ReplacesItsOwnPageWholeAndInOneStep) {
  Fixture f;
  make_web_page("show", "page", f.options);
  struct stat old_page;
  ASSERT_EQ(stat("page", &old_page), 0);
  // A file gone from the show is gone from the page made again.
  fs::remove("show/vemodata.008");
  f.dir.write("show/vemodata.000", "new picture");
  make_web_page("show", "page", f.options);
  EXPECT_FALSE(fs::exists("page/show/vemodata.008"));
  EXPECT_EQ(text_of("page/show/vemodata.000"), "new picture");
  struct stat new_page;
  ASSERT_EQ(stat("page", &new_page), 0);
  // The new directory is created while the old one still exists, so the two cannot share an inode
  // number.
  EXPECT_NE(new_page.st_ino, old_page.st_ino) << "the page was changed in place, not replaced";
  expect_nothing_beside("replaced");

  // A failure while the new page is made leaves the old one as it was.
  std::set<std::string> before = names_in("page");
  fs::remove("show/vemodata.347");
  // vemodata.000 comes before this file in the show's order, so the failure strikes when part of
  // the new page is already written.
  mkfifo("show/vemodata.347", 0644);
  EXPECT_THROW(make_web_page("show", "page", f.options), Error);
  EXPECT_EQ(names_in("page"), before);
  EXPECT_EQ(text_of("page/show/vemodata.000"), "new picture");
  expect_nothing_beside("failed");
}

TEST(WebPage, TakesAnEmptyDirectoryAnOldPageAndWithForceAnyDirectory) {
  Fixture f;
  fs::create_directory("empty");
  // An empty directory needs no force and no exchange: a plain rename takes its place.
  make_web_page("show", "empty", f.options);
  EXPECT_TRUE(fs::exists("empty/.vemokit-web"));

  // A page made before pages carried their list of files: nothing in it
  // but what such a page holds.
  fs::create_directories("old/show");
  // There is no marker file here, so each name is tested against the fixed names of a page;
  // vemodata.009 passes by its "show/vemodata." prefix.
  for (const char* n : {"old/vemo.js", "old/vemo.wasm", "old/vemo-page.js", "old/show/vemo.exe", "old/show/vemodata.009"})
    f.dir.write(n, "old");
  // Without a marker file, the opening of this script tag is what identifies the directory as a
  // page.
  f.dir.write("old/index.html", "<html><script id=\"vemo-show\" type=\"application/json\">{}</script></html>");
  make_web_page("show", "old", f.options);
  EXPECT_FALSE(fs::exists("old/show/vemodata.009"));
  EXPECT_TRUE(fs::exists("old/.vemokit-web"));

  fs::create_directories("mine/.git");
  f.dir.write("mine/README.md", "mine");
  f.options.force = true;
  // With force, the user's files do not stop the command, and the directory is replaced rather
  // than merged, so README.md goes with it.
  make_web_page("show", "mine", f.options);
  EXPECT_FALSE(fs::exists("mine/README.md"));
  EXPECT_TRUE(fs::exists("mine/index.html"));
  expect_nothing_beside("forced");
}

}  // namespace
}  // namespace vemo::kit
