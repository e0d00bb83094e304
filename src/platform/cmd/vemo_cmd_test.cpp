// vemo-cmd as the launcher runs it: "vemo-cmd /c FILE".
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;

// These tests start the built program itself, so they also cover main: its options, the joining of
// arguments, the exit status and what goes to standard error.
std::string vemo_cmd() { return built("src/main/vemo-cmd"); }

TEST(VemoCmd, RunsABatchFileAndEndsWithTheLastStatus) {
  TempDir dir;
  dir.write("vemoooh!.bat", std::string("@echo off\r\ncopy nothing here\r\necho done\r\n"));
  Finished r = run_program({vemo_cmd(), "/c", "vemoooh!.bat"}, dir.path());
  // The copy fails because there is no file called "nothing", but the echo after it succeeds and
  // sets the exit status.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File not found - nothing\n        0 file(s) copied\ndone\n");
  EXPECT_EQ(r.err, "");
}

TEST(VemoCmd, TheBatchEchoesUntilEchoOff) {
  TempDir dir;
  dir.write("a.bat", std::string("echo one\r\n@echo off\r\necho two\r\n"));
  // The program puts "@" only before its own command, A.BAT, so the first line inside the batch is
  // still shown.
  Finished r = run_program({vemo_cmd(), "/C", "A.BAT"}, dir.path());
  // The prompt shows the current directory as the system reports it, with symbolic links resolved,
  // so the expected path must be resolved as well.
  std::string prompt = std::filesystem::canonical(dir.path()).string() + ">";
  EXPECT_EQ(r.out, prompt + "echo one\none\ntwo\n");
}

TEST(VemoCmd, OneCommandLine) {
  TempDir dir;
  // The words arrive as separate arguments and are joined with single blanks into "@echo hello
  // there" before they are run.
  Finished r = run_program({vemo_cmd(), "/c", "echo", "hello", "there"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello there\n") << "a command given with /c is not echoed";
  Finished missing = run_program({vemo_cmd(), "/c", "nosuch.bat"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Bad command or file name\n");
}

TEST(VemoCmd, ALineItCannotRunIsToldWithItsNumberAndTheBatchGoesOn) {
  struct Case {
    const char* rule;
    std::string line;
    std::string err;
  };
  // The first line has 5 + 10000 bytes, over the limit of 8192. The second needs its length of 13,
  // or the literal would end at the NUL.
  const std::vector<Case> cases = {
      {"a line over the limit", "echo " + std::string(10000, 'x'), "a.bat, line 2: longer than 8192 bytes, not run\n"},
      {"a NUL byte", std::string("del keep\0.txt", 13), "a.bat, line 2: a NUL byte in the line, not run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    // This is the bait: cut at the NUL, the second case's line would read "del keep" and remove
    // it.
    dir.write("keep", std::string("x"));
    dir.write("a.bat", "@echo off\r\n" + c.line + "\r\necho after\r\n");
    Finished r = run_program({vemo_cmd(), "/c", "a.bat"}, dir.path());
    EXPECT_EQ(r.out, "after\n");
    EXPECT_EQ(r.err, "vemo-cmd: ./" + c.err);
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/keep")) << "no name was cut short at the NUL";
  }
}

TEST(VemoCmd, ABatchThatNamesItselfRunsUntilItIsStopped) {
  // Each round hands control to the batch again, as on DOS: no stack, no
  // open file piles up. Far more rounds than a recursion would survive.
  TempDir dir;
  dir.write("loop.bat", std::string("@echo off\r\necho round\r\nLOOP\r\n"));
  Started s = start_program({vemo_cmd(), "/c", "loop.bat"}, dir.path());
  const size_t rounds = 50000;
  std::error_code ec;
  // The wait also ends when the process dies, so a crash is reported at once and not after the
  // full time.
  vemo::testkit::wait_until(
      [&] { return std::filesystem::file_size(s.out_path, ec) >= rounds * 6 || !process_alive(s.pid); }, 120);
  ASSERT_TRUE(process_alive(s.pid)) << finish_program(s, 5).err;
  // A round prints "round" and a line feed, 6 bytes, so 50000 rounds make 300000.
  EXPECT_GE(std::filesystem::file_size(s.out_path, ec), rounds * 6);
  size_t open_batches = 0;
  // Each entry in /proc/PID/fd is a link to an open file. One left open per round would be counted
  // here; none is fine too, since the batch may be between two openings.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid) + "/fd", ec))
    open_batches += std::filesystem::read_symlink(e.path(), ec).filename() == "loop.bat";
  EXPECT_LE(open_batches, 1u) << "the batch file is open once at most";
  kill(s.pid, SIGTERM);
  Finished r = finish_program(s, 10);
  // SIGTERM is 15, so a program ended by it is reported as 143.
  EXPECT_EQ(r.status, 128 + SIGTERM) << "a signal stops it at once";
  EXPECT_EQ(r.err, "");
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
