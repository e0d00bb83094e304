// vemo-cmd as the launcher runs it: "vemo-cmd /c FILE".
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;

std::string vemo_cmd() { return built("src/main/vemo-cmd"); }

TEST(VemoCmd, RunsABatchFileAndEndsWithTheLastStatus) {
  TempDir dir;
  dir.write("vemoooh!.bat", std::string("@echo off\r\ncopy nothing here\r\necho done\r\n"));
  Finished r = run_program({vemo_cmd(), "/c", "vemoooh!.bat"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File not found - nothing\n        0 file(s) copied\ndone\n");
  EXPECT_EQ(r.err, "");
}

TEST(VemoCmd, TheBatchEchoesUntilEchoOff) {
  TempDir dir;
  dir.write("a.bat", std::string("echo one\r\n@echo off\r\necho two\r\n"));
  Finished r = run_program({vemo_cmd(), "/C", "A.BAT"}, dir.path());
  std::string prompt = std::filesystem::canonical(dir.path()).string() + ">";
  EXPECT_EQ(r.out, prompt + "echo one\none\ntwo\n");
}

TEST(VemoCmd, OneCommandLine) {
  TempDir dir;
  Finished r = run_program({vemo_cmd(), "/c", "echo", "hello", "there"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello there\n") << "a command given with /c is not echoed";
  Finished missing = run_program({vemo_cmd(), "/c", "nosuch.bat"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Bad command or file name\n");
}

TEST(VemoCmd, CommandLineMistakes) {
  Finished none = run_program({vemo_cmd()});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("expected /c"), std::string::npos);
  Finished help = run_program({vemo_cmd(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: vemo-cmd /c"), std::string::npos);
}

}  // namespace
