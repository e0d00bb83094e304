// vemo-modgen on the command line: a Linux tool's manners.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>

#include "testkit/testkit.h"

namespace {

// Runs the built program through the shell and checks what a user would see: the exit status, both
// output streams and the files left behind. Each test first makes a TempDir and then uses bare
// file names, so the tune, the module and the captured output are all expected to lie in that
// directory.
const std::string kModgen = std::string(VEMO_BINARY_DIR) + "/tools/music/vemo-modgen";

struct Outcome {
  int status;
  std::string out, err;
};

// The arguments reach the shell unquoted, so "a b c" arrives as three. Both capture files are read
// before they are removed, and they must go, since a later test counts the files in the directory.
Outcome modgen(const std::string& args) {
  std::string command = "'" + kModgen + "' " + args + " >out.txt 2>err.txt";
  int status = std::system(command.c_str());
  auto text = [](const char* f) {
    std::vector<uint8_t> b = vemo::testkit::read_file(f);
    return std::string(b.begin(), b.end());
  };
  // A status of -1 stands for a shell that could not be run or did not exit normally, which no
  // expected status matches.
  Outcome r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text("out.txt"), text("err.txt")};
  std::filesystem::remove("out.txt");
  std::filesystem::remove("err.txt");
  return r;
}

const char* kTune =
    "title \"tiny\"\n"
    "channels 2\n"
    "instrument b fm-bell\n"
    "track t b\n"
    "  C-4 . E-4 . G-4 . . .\n"
    "pattern p 8\n"
    "  1 t\n"
    "order p\n";

TEST(ModgenCommand, WritesAModuleThatPlays) {
  vemo::testkit::TempDir dir;
  dir.write("tiny.tune", std::string(kTune));
  Outcome r = modgen("tiny.tune tiny.xm");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<uint8_t> bytes = vemo::testkit::read_file("tiny.xm");
  std::ostringstream log;
  // The constructor throws on bytes that libopenmpt cannot load, which fails the test before the
  // title and channels are compared.
  openmpt::module m(bytes, log);
  EXPECT_EQ(m.get_metadata("title"), "tiny");
  EXPECT_EQ(m.get_num_channels(), 2);
}

TEST(ModgenCommand, AnswersAsALinuxTool) {
  vemo::testkit::TempDir dir;
  dir.write("bad.tune", std::string(kTune) + "order nowhere\n");
  dir.write("old.xm", std::string("keep me"));
  struct Case {
    std::string args;
    int status;
    std::string out_starts, err_has;
    const char* rule;
  } cases[] = {
      {"--help", 0, "Usage: vemo-modgen TUNE OUTPUT", "", "help on stdout, status 0"},
      {"", 2, "", "vemo-modgen: expected a tune and an output file\nTry 'vemo-modgen --help'",
       "no arguments: what is missing on stderr, status 2"},
      {"a b c", 2, "", "vemo-modgen: too many arguments\nTry 'vemo-modgen --help'", "too many arguments"},
      {"missing.tune x.xm", 1, "", "vemo-modgen: cannot open missing.tune: No such file or directory", "a missing tune"},
      {"bad.tune old.xm", 1, "", "vemo-modgen: bad.tune:9: no pattern named 'nowhere'", "a mistake, with its line"},
      {"bad.tune /nonexistent-dir/x.xm", 1, "", "no pattern named 'nowhere'", "the mistake is found before anything is written"},
  };
  for (const Case& c : cases) {
    Outcome r = modgen(c.args);
    EXPECT_EQ(r.status, c.status) << c.rule;
    // rfind with position 0 can only match at the very start, so this is a prefix test, while the
    // stderr text may stand anywhere.
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << c.rule << ": " << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.rule << ": " << r.err;
  }
  EXPECT_EQ(vemo::testkit::read_file("old.xm"), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}))
      << "a failed run leaves the old output as it was";
  // This tune parses, so the run gets as far as creating the temporary, which fails because the
  // directory does not exist.
  dir.write("good.tune", std::string(kTune));
  Outcome unwritable = modgen("good.tune /nonexistent-dir/x.xm");
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("vemo-modgen: cannot write /nonexistent-dir/x.xm"), std::string::npos) << unwritable.err;
  int files = 0;
  // The iterator also lists names that begin with a dot, so a leftover temporary would raise the
  // count above bad.tune, old.xm and good.tune.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 3) << "no temporary is left beside the tunes and old.xm";
}

TEST(ModgenCommand, BuildsTheExampleOfItsDescriptionAndPointsToIt) {
  vemo::testkit::TempDir dir;
  std::ifstream doc(std::string(VEMO_SOURCE_DIR) + "/docs/music.md");
  ASSERT_TRUE(doc) << "docs/music.md describes the tune format";
  std::string line, tune;
  bool in_tune = false;
  while (std::getline(doc, line)) {
    // The opening fence only sets the flag and the closing one ends the loop, so just the lines of
    // the first example are kept, without the fences.
    if (line == "```tune") in_tune = true;
    else if (in_tune && line == "```") break;
    else if (in_tune) tune += line + "\n";
  }
  ASSERT_FALSE(tune.empty()) << "the description has an example";
  dir.write("example.tune", tune);
  Outcome r = modgen("example.tune example.xm");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> bytes = vemo::testkit::read_file("example.xm");
  std::ostringstream log;
  openmpt::module m(bytes, log);
  // These values belong to the example in docs/music.md; a change to its title, channels or order
  // list has to be made here too.
  EXPECT_EQ(m.get_metadata("title"), "my first tune");
  EXPECT_EQ(m.get_num_channels(), 4);
  EXPECT_EQ(m.get_num_orders(), 3);
  EXPECT_GT(m.get_duration_seconds(), 10.0);
  Outcome help = modgen("--help");
  EXPECT_NE(help.out.find("docs/music.md"), std::string::npos) << help.out;
}

}  // namespace
