// The command line of vemokit as a user meets it: help on stdout with
// status 0, problems on stderr with status 1, command lines it does not
// understand with status 2, and nothing at all when all went well.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testkit/testkit.h"

namespace {

struct KitRun {
  int status;
  std::string out, err;
};

KitRun run_kit(const std::string& args, const std::string& env = "") {
  const std::string kit = std::string(VEMO_BINARY_DIR) + "/tools/vemokit/vemokit";
  int status = std::system((env + " " + kit + " " + args + " >out.txt 2>err.txt").c_str());
  KitRun r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, {}, {}};
  auto slurp = [](const char* name) {
    std::ifstream in(name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  r.out = slurp("out.txt");
  r.err = slurp("err.txt");
  return r;
}

TEST(VemokitCommandLine, FollowsTheConventions) {
  struct Case {
    const char* args;
    int status;
    const char* in_out;  // expected in stdout ("" : stdout empty)
    const char* in_err;  // expected in stderr ("" : stderr empty)
    const char* rule;
  };
  const Case cases[] = {
      {"--help", 0, "usage: vemokit COMMAND", "", "help for the tool"},
      {"picture --help", 0, "usage: vemokit picture", "", "help for a subcommand"},
      {"help animation", 0, "usage: vemokit animation", "", "help by name"},
      {"", 2, "", "usage: vemokit COMMAND", "no command: usage on stderr"},
      {"frobnicate", 2, "", "unknown command \"frobnicate\"", "an unknown command"},
      {"picture --bogus a b", 2, "", "unknown option --bogus", "an unknown option"},
      {"blockorder", 2, "", "missing arguments", "too few arguments"},
      {"blockorder bo --pattern zigzag", 2, "", "unknown pattern \"zigzag\"", "a bad value"},
      {"font f --size 999", 2, "", "--size wants a whole number from 4 to 64", "a number out of range"},
      {"picture missing.png out.pcx", 1, "", "cannot open missing.png", "a file that is not there"},
      {"blockorder bo --pattern spiral", 0, "", "", "success says nothing"},
      {"script --check pages.txt", 1, "", "pages.txt:2: error: 30 characters", "a problem, with its line"},
      {"check .", 1, "./vemodata.000: missing", "", "problems of a show, one a line on stdout"},
  };
  for (const auto& c : cases) {
    vemo::testkit::TempDir dir;
    dir.write("pages.txt", "Fine\n123456789012345678901234567890\n");
    KitRun r = run_kit(c.args);
    EXPECT_EQ(r.status, c.status) << c.rule << ": " << c.args;
    if (*c.in_out) EXPECT_NE(r.out.find(c.in_out), std::string::npos) << c.rule << ": " << r.out;
    else EXPECT_EQ(r.out, "") << c.rule;
    if (*c.in_err) EXPECT_NE(r.err.find(c.in_err), std::string::npos) << c.rule << ": " << r.err;
    else EXPECT_EQ(r.err, "") << c.rule;
    EXPECT_FALSE(std::filesystem::exists("out.pcx")) << c.rule << ": a failed command leaves no output";
  }
}

TEST(VemokitCommandLine, TheSameInputGivesTheSameBytesOnAnyMachine) {
  // libimagequant works in threads; what it makes must not depend on how
  // many there are.
  vemo::testkit::TempDir dir;
  ASSERT_EQ(std::system("ffmpeg -nostdin -v error -f lavfi -i mandelbrot=size=320x200 -frames:v 1 in.png"), 0);
  std::vector<std::vector<uint8_t>> outputs;
  for (const char* threads : {"1", "2", "7"}) {
    KitRun r = run_kit("picture in.png out.pcx", std::string("OMP_NUM_THREADS=") + threads);
    ASSERT_EQ(r.status, 0) << r.err;
    outputs.push_back(vemo::testkit::read_file("out.pcx"));
    std::filesystem::remove("out.pcx");
  }
  ASSERT_GT(outputs[0].size(), 768u);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

TEST(VemokitCommandLine, AFailedWriteLeavesNoFileBehind) {
  vemo::testkit::TempDir dir;
  // The output is written beside its name and renamed at the end; here the
  // name belongs to a directory that is not empty, so the rename fails.
  std::filesystem::create_directory("bo");
  dir.write("bo/keep", "x");
  KitRun r = run_kit("blockorder bo");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write bo"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists("bo.part")) << "the half-made file is removed";
  KitRun missing_dir = run_kit("blockorder nowhere/bo");
  EXPECT_EQ(missing_dir.status, 1);
  EXPECT_NE(missing_dir.err.find("cannot write nowhere/bo"), std::string::npos) << missing_dir.err;
}

}  // namespace
