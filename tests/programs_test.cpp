// The habits every program of vemo shares: --version and --help on stdout
// with status 0, a manual page made from them, completion in bash, and an
// installation that plays its default show without being told where it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testkit/testkit.h"

namespace fs = std::filesystem;
using vemo::testkit::built;
using vemo::testkit::run_program;

namespace {

// The name is what the program must call itself in its version and help texts, and the base of its
// manual page's file name.
struct Program {
  const char* name;
  const char* path;  // under the build tree
  bool man_page;
};

// Two tests walk this table, so a program added here is held to the version and help rules, and to
// having a manual page if man_page is true.
const Program kPrograms[] = {
    {"vemo-play", "src/platform/vemo-play", true},    {"vemokit", "tools/vemokit/vemokit", true},
    {"vemo-cmd", "src/main/vemo-cmd", true},          {"vemomuz", "tools/music/vemomuz", true},
    {"vemo-modgen", "tools/music/vemo-modgen", true}, {"showgen", "tools/showgen/showgen", true},
    {"vemo-fixture-show", "tests/fixtures/vemo-fixture-show", false},
};

// A file that cannot be opened gives an empty string, so a missing page shows up as a failed
// search in the caller.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Programs, TellTheirVersionAndHelpOnStdout) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    auto version = run_program({built(p.path), "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out.rfind(std::string(p.name) + " (vemo) ", 0), 0u) << version.out;
    // The first newline is also the last character, which allows one line and no more.
    EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << "one line: " << version.out;
    EXPECT_EQ(version.err, "");
    auto help = run_program({built(p.path), "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + p.name, 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

TEST(Programs, TheKitTellsItsVersionOnEveryCommandAndTheServerScriptItsUsage) {
  // The commands as the kit's help lists them, two spaces in.
  std::istringstream help(run_program({built("tools/vemokit/vemokit"), "--help"}).out);
  // The names are taken from the help text, so a new command is covered as soon as the help lists
  // it. Collecting starts after "commands:" and stops at an empty line. In "  picture ..." the
  // next space is at 9, and 9 - 2 = 7 characters from position 2 give "picture".
  std::vector<std::string> commands;
  bool listing = false;
  for (std::string line; std::getline(help, line);) {
    if (line == "commands:") listing = true;
    else if (line.empty()) listing = false;
    else if (listing && line.rfind("  ", 0) == 0) commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // If the layout of the help changed and no names were found, the loop below would pass without
  // running anything. This floor prevents that.
  EXPECT_GE(commands.size(), 9u);
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    auto version = run_program({built("tools/vemokit/vemokit"), c, "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    // The version names the kit and not the single command, whichever command was asked.
    EXPECT_EQ(version.out.rfind("vemokit (vemo) ", 0), 0u) << version.out;
    EXPECT_EQ(version.err, "");
  }
  const std::string serve = std::string(VEMO_SOURCE_DIR) + "/scripts/serve-web.sh";
  // Started through bash by name, the script needs no execute bit.
  auto usage = run_program({"/bin/bash", serve, "--help"});
  EXPECT_EQ(usage.status, 0) << usage.err;
  EXPECT_EQ(usage.out.rfind("usage: scripts/serve-web.sh [PAGE_DIR [PORT]]", 0), 0u) << usage.out;
  auto wrong = run_program({"/bin/bash", serve, "--port", "80"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.err.rfind("serve-web: unknown option --port\n", 0), 0u) << wrong.err;
}

// A mistake on the command line: nothing on stdout, status 2, and on stderr
// the program's name with what is wrong, then where to read more.
TEST(Programs, SayWhatIsWrongWithTheirCommandLineTheSameWay) {
  struct Case {
    const char* program;  // as it names itself
    const char* path;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"vemo-play", "src/platform/vemo-play", {"--bogus"}},
      {"vemo-play", "src/platform/vemo-play", {"--speed"}},
      {"vemokit", "tools/vemokit/vemokit", {"bogus"}},
      {"vemokit picture", "tools/vemokit/vemokit", {"picture", "--bogus", "a.png", "b.pcx"}},
      {"vemo-cmd", "src/main/vemo-cmd", {"--bogus"}},
      {"vemomuz", "tools/music/vemomuz", {"--bogus"}},
      {"vemomuz", "tools/music/vemomuz", {"a.xm", "b.xm"}},
      {"vemo-modgen", "tools/music/vemo-modgen", {"--bogus", "a", "b"}},
      {"vemo-modgen", "tools/music/vemo-modgen", {"only-a-tune"}},
      {"showgen", "tools/showgen/showgen", {"--bogus", "out"}},
      {"showgen", "tools/showgen/showgen", {"--jobs", "0", "out"}},
      {"showgen", "tools/showgen/showgen", {}},
      {"vemo-fixture-show", "tests/fixtures/vemo-fixture-show", {"a", "b"}},
  };
  for (const Case& c : cases) {
    // The path finds the program, while the name is what its messages must begin with. The two
    // differ for "vemokit picture", where a command of the kit speaks under its own two-word name.
    std::vector<std::string> argv = {built(c.path)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // One showgen case has no arguments at all, so the first one is read only after checking that
    // it exists.
    SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? std::string() : c.args[0]));
    auto run = run_program(argv);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    // For vemo-cmd, stderr must begin with "vemo-cmd: " and end with the line "Try 'vemo-cmd
    // --help' for more information."; what is wrong stands between them.
    const std::string head = std::string(c.program) + ": ";
    const std::string tail = std::string("\nTry '") + c.program + " --help' for more information.\n";
    // This has to stop the test: with a shorter text the subtraction below would wrap around and
    // substr would throw. Strictly greater also means that there is a message between head and
    // tail.
    ASSERT_GT(run.err.size(), head.size() + tail.size()) << run.err;
    EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail) << run.err;
    // Both newlines belong to the tail, so the message itself has none.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << "one line of what is wrong: " << run.err;
  }
}

TEST(Programs, HaveManualPagesMadeFromTheirHelp) {
  if (!fs::exists(built("man"))) GTEST_SKIP() << "this build makes no manual pages (help2man missing or a sanitizer build)";
  for (const Program& p : kPrograms) {
    if (!p.man_page) continue;
    SCOPED_TRACE(p.name);
    std::string page = read_text(built("man/") + p.name + ".1");
    EXPECT_NE(page.find(".SH NAME"), std::string::npos) << page.substr(0, 300);
    // Manual page source writes a literal hyphen as a backslash and a hyphen, so --version appears
    // there as \-\-version.
    EXPECT_NE(page.find("\\-\\-version"), std::string::npos) << "the options are listed";
    if (std::string(p.name) == "vemokit") {
      EXPECT_NE(page.find(".SS picture"), std::string::npos) << "the kit's page holds each command's help";
    }
  }
}

// What bash offers after the words typed so far.
std::string completions(const std::string& words) {
  const std::string script = std::string(VEMO_SOURCE_DIR) + "/tools/completion/vemo.bash";
  // This does by hand what bash does when Tab is pressed: it sets the words typed and the index of
  // the last one, calls the completion function, and prints COMPREPLY a line each. The words are
  // pasted in as shell text, so "vemo-play --clock ''" gives three words, the last one empty, and
  // an index of 2. A further program needs its own branch in the case.
  const std::string command = "source '" + script + "'; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                              "case ${COMP_WORDS[0]} in vemo-play) _vemo_play ;; vemokit) _vemokit ;; esac; " +
                              "printf '%s\\n' \"${COMPREPLY[@]}\"";
  return run_program({"/bin/bash", "--norc", "-c", command}).out;
}

TEST(Programs, CompleteInBash) {
  struct Case {
    const char* words;
    const char* offered;  // the whole list, a line each
  };
  const Case cases[] = {
      {"vemo-play --cl", "--clock\n"},
      {"vemo-play --clock ''", "virtual\nreal\n"},
      {"vemo-play --speed v", "vintage\n"},
      {"vemokit pi", "picture\n"},
      {"vemokit animation --pal", "--palette\n"},
      {"vemokit animation --re", "--retraces-per-frame\n"},
      {"vemokit script --overflow n", "new-page\n"},
      {"vemokit preview --pa", "--page\n"},
      {"vemokit blockorder --pattern s", "spiral\n"},
      {"vemokit help che", "check\n"},
      {"vemokit w", "web\nwatch\n"},
      {"vemokit bu", "build\n"},
      {"vemo-play --lo", "--loop\n"},
      {"vemo-play --from effect:t", "effect:tiles\n"},
  };
  // The comparison is exact, so both extra offers and a different order fail: "vemokit w" must
  // give web before watch.
  for (const Case& c : cases) EXPECT_EQ(completions(c.words), c.offered) << c.words;
}

TEST(Programs, AnInstallationPlaysItsDefaultShowWithoutBeingToldWhere) {
  if (!fs::exists(built("show/vemodata.008"))) GTEST_SKIP() << "this build makes no default show";
  vemo::testkit::TempDir dir;
  const std::string prefix = dir.path() + "/prefix";
  auto install = run_program({VEMO_CMAKE, "--install", VEMO_BINARY_DIR, "--prefix", prefix}, "", {}, 300);
  ASSERT_EQ(install.status, 0) << install.err;
  for (const char* file : {"bin/vemo-play", "bin/vemokit", "libexec/vemo/vemo.exe", "libexec/vemo/vemo-cmd",
                           "libexec/vemo/vemo-window.so",
                           "share/vemo/show/vemodata.008", "share/vemo/show/vemo.exe", "share/man/man1/vemo-play.1",
                           "share/bash-completion/completions/vemokit"})
    EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;
  // The runs start in an empty directory away from the show, so the working directory cannot help
  // the program find it.
  fs::create_directory(dir.path() + "/elsewhere");
  // Neither -C nor a program is given, which leaves the host to find the installed show itself.
  auto run = run_program({prefix + "/bin/vemo-play", "--headless", "--speed", "native", "--frame-log", "f.log"},
                         dir.path() + "/elsewhere", {}, 300);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("vemo-play: error"), std::string::npos) << run.err;
  // A log line is about 14 to 16 bytes at this length, so more than 1000 bytes means dozens of
  // frames and not just a start.
  EXPECT_GT(vemo::testkit::read_file(dir.path() + "/elsewhere/f.log").size(), 1000u) << "the show ran";
  // Asked for a window on a display that names no server, it loads the
  // window from the installation, which finds that the display cannot be
  // opened.
  const std::string nowhere = vemo::testkit::unused_x_display();
  // With an empty name the run below would test a display that is not set, which is a different
  // case with a different message.
  ASSERT_FALSE(nowhere.empty());
  auto windowless = run_program({prefix + "/bin/vemo-play", "--speed", "native", "--clock", "virtual", "--frame-log",
                                 "g.log"},
                                dir.path() + "/elsewhere", {"DISPLAY=" + nowhere, "WAYLAND_DISPLAY"}, 300);
  EXPECT_EQ(windowless.status, 0) << windowless.err;
  EXPECT_NE(windowless.err.find("no display (DISPLAY=" + nowhere + " cannot be opened): running headless"),
            std::string::npos)
      << windowless.err;
  auto check = run_program({prefix + "/bin/vemokit", "check", prefix + "/share/vemo/show"});
  EXPECT_EQ(check.status, 0) << check.err;
  // Typed by hand in the installed show, vemo.exe finds the installation's
  // vemo-play (not on PATH here) and the show plays.
  auto by_hand = run_program({"./vemo.exe"}, prefix + "/share/vemo/show",
                             {"VEMO_DEVICE", "DISPLAY", "WAYLAND_DISPLAY", "PATH=/usr/bin:/bin"}, 300);
  EXPECT_EQ(by_hand.status, 0) << by_hand.err;
  // This line is the host's own, so it shows that vemo.exe handed the show to vemo-play. The
  // farewell on stdout shows that the program's output comes through.
  EXPECT_NE(by_hand.err.find("vemo-play: the run took"), std::string::npos) << by_hand.err;
  EXPECT_NE(by_hand.out.find("Tanks for visaing VEMO!\n"), std::string::npos) << by_hand.out;

  // The installed kit makes a page from the show built for the web that was
  // installed with it, and opens nothing in the build tree to do so.
  if (!fs::exists(built("web-player/vemo.wasm")) || !fs::exists("/usr/bin/strace")) return;
  EXPECT_TRUE(fs::exists(prefix + "/share/vemo/web-player/vemo.wasm"));
  // strace follows child processes too and records the calls that take a file name. Its account
  // goes to a file of its own, so page.err holds what the kit says.
  auto page = run_program({"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", dir.path() + "/files.txt",
                           prefix + "/bin/vemokit", "web", prefix + "/share/vemo/show", "-o", "page"},
                          dir.path() + "/elsewhere", {}, 300);
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(fs::exists(dir.path() + "/elsewhere/page/vemo.wasm"));
  const std::string files = read_text(dir.path() + "/files.txt");
  // An empty account would also contain no path of the build tree, so this first shows that the
  // trace did record the files opened.
  EXPECT_NE(files.find(prefix + "/share/vemo/web-player"), std::string::npos) << "strace saw the files opened";
  // The added slash keeps a neighbouring directory whose name merely begins like the build tree's
  // from matching.
  EXPECT_EQ(files.find(std::string(VEMO_BINARY_DIR) + "/"), std::string::npos)
      << files.substr(files.find(std::string(VEMO_BINARY_DIR) + "/") - 100, 300);
}

}  // namespace
