// vemo-cmd as the launcher runs it: "vemo-cmd /c FILE".
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;

// The tests start the built program as a process of its own, so its exit status, its two output
// streams and what it does on a signal are seen as a caller sees them.
std::string vemo_cmd() { return built("src/main/vemo-cmd"); }

TEST(VemoCmd, RunsABatchFileAndEndsWithTheLastStatus) {
  TempDir dir;
  dir.write("vemoooh!.bat", std::string("@echo off\r\ncopy nothing here\r\necho done\r\n"));
  Finished r = run_program({vemo_cmd(), "/c", "vemoooh!.bat"}, dir.path());
  // The copy fails, but the status is that of the last command, the echo. The message about the
  // missing file goes to standard output, so standard error stays empty.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "File not found - nothing\n        0 file(s) copied\ndone\n");
  EXPECT_EQ(r.err, "");
}

TEST(VemoCmd, TheBatchEchoesUntilEchoOff) {
  TempDir dir;
  dir.write("a.bat", std::string("echo one\r\n@echo off\r\necho two\r\n"));
  // Both the switch and the file name are given in upper case and have to work as /c and a.bat do.
  Finished r = run_program({vemo_cmd(), "/C", "A.BAT"}, dir.path());
  // The interpreter shows its current directory with links resolved, so the expected prompt is
  // made from the canonical path.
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

TEST(VemoCmd, ALineItCannotRunIsToldWithItsNumberAndTheBatchGoesOn) {
  struct Case {
    const char* rule;
    std::string line;
    std::string err;
  };
  // The first line is 5 + 10000 = 10005 bytes, over the limit of 8192. The second needs its length
  // of 13, as the literal would otherwise end at the NUL; cut there by the interpreter, it would
  // read "del keep" and remove a file that exists.
  const std::vector<Case> cases = {
      {"a line over the limit", "echo " + std::string(10000, 'x'), "a.bat, line 2: longer than 8192 bytes, not run\n"},
      {"a NUL byte", std::string("del keep\0.txt", 13), "a.bat, line 2: a NUL byte in the line, not run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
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
  // The last line names the batch itself, in another case and without its extension, so each round
  // also goes through the search for the file.
  dir.write("loop.bat", std::string("@echo off\r\necho round\r\nLOOP\r\n"));
  Started s = start_program({vemo_cmd(), "/c", "loop.bat"}, dir.path());
  const size_t rounds = 50000;
  std::error_code ec;
  // One round prints "round" and a line end, 6 bytes, so 50000 rounds make 300000 bytes. The wait
  // also ends when the process dies, so a crash is told at once and not after the whole time
  // limit.
  vemo::testkit::wait_until(
      [&] { return std::filesystem::file_size(s.out_path, ec) >= rounds * 6 || !process_alive(s.pid); }, 120);
  ASSERT_TRUE(process_alive(s.pid)) << finish_program(s, 5).err;
  EXPECT_GE(std::filesystem::file_size(s.out_path, ec), rounds * 6);
  // Counts the descriptors of the running process that lead to loop.bat. The process is not
  // stopped meanwhile, so the look may fall between two rounds: none open is as good as one.
  size_t open_batches = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(s.pid) + "/fd", ec))
    open_batches += std::filesystem::read_symlink(e.path(), ec).filename() == "loop.bat";
  EXPECT_LE(open_batches, 1u) << "the batch file is open once at most";
  kill(s.pid, SIGTERM);
  Finished r = finish_program(s, 10);
  EXPECT_EQ(r.status, 128 + SIGTERM) << "a signal stops it at once";
  EXPECT_EQ(r.err, "");
}

// A player of 1 GiB that is nearly all hole (vemodata.69 made by truncate,
// say) is copied as it is: its data where it was, its holes left holes.
TEST(VemoCmd, CopiesASparseFileAsSparse) {
  TempDir dir;
  const off_t size = off_t{1} << 30;
  const std::string head = "MZ the player's head", middle = "in the middle", tail = "at the end";
  {
    std::FILE* f = std::fopen("vemodata.69", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(head.c_str(), f);
    // Seeking past the end and writing there leaves a hole between, so only the three short texts
    // take up room on the disk.
    std::fseek(f, size / 2, SEEK_SET);
    std::fputs(middle.c_str(), f);
    // The tail starts its own length before the end, so the file is exactly 1 GiB long.
    std::fseek(f, size - static_cast<off_t>(tail.size()), SEEK_SET);
    std::fputs(tail.c_str(), f);
    std::fclose(f);
  }
  Finished r = run_program({vemo_cmd(), "/c", "copy", "vemodata.69", "vemomuz.exe"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(stat("vemomuz.exe", &st), 0);
  EXPECT_EQ(st.st_size, size);
  // st_blocks counts units of 512 bytes whatever the block size of the file system. The bound of
  // 16 MiB leaves room for whole blocks around the three texts but is far below the 1 GiB of a
  // copy with its holes filled.
  EXPECT_LT(st.st_blocks * 512, off_t{16} << 20) << "the holes were written out as data";
  // Reads n bytes at the offset. A short read gives a shorter string, so a copy that ends too
  // early does not compare equal.
  auto at = [](off_t offset, size_t n) {
    std::FILE* f = std::fopen("vemomuz.exe", "rb");
    std::string got(n, '\0');
    if (f) {
      std::fseek(f, offset, SEEK_SET);
      got.resize(std::fread(got.data(), 1, n, f));
      std::fclose(f);
    }
    return got;
  };
  EXPECT_EQ(at(0, head.size()), head);
  EXPECT_EQ(at(size / 2, middle.size()), middle);
  EXPECT_EQ(at(size - static_cast<off_t>(tail.size()), tail.size()), tail);
  // A quarter of the way in lies the hole between the head and the middle, which has to read as
  // zeros.
  EXPECT_EQ(at(size / 4, 4), std::string(4, '\0'));
}

// The run stopped while the batch copies the player: the interpreter ends
// on the signal and takes the copy's side file with it.
TEST(VemoCmd, ASignalDuringACopyLeavesNoSideFile) {
  TempDir dir;
  {
    // Data all through (no hole to skip), large enough to be caught midway.
    std::vector<uint8_t> chunk(1 << 20);
    // The bytes change from one to the next and a zero comes once in 256, so no block is all
    // zeros. Written 384 times, the chunk gives 384 MiB.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7 + 1);
    std::FILE* f = std::fopen("vemodata.69", "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 384; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  auto side_files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().find(".copy-") != std::string::npos) names.push_back(e.path().filename());
    return names;
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // The copy is caught under way: its side file is there and the
    // interpreter is stopped before the signal, then continued with it.
    bool caught = false;
    // The copy may be over before it is seen, so it is tried up to 20 times. A try that came too
    // late proves nothing and is left out of the checks.
    for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
      // An earlier try may have finished its copy. Its target has to go, or the check that none is
      // left would fail on the old file.
      std::filesystem::remove(dir.path() + "/vemomuz.exe");
      Started s = start_program({vemo_cmd(), "/c", "copy", "vemodata.69", "vemomuz.exe"}, dir.path());
      wait_until([&] { return !side_files().empty() || !process_alive(s.pid); });
      kill(s.pid, SIGSTOP);
      // Looked at again after the stop, as the copy may have ended between the wait and the
      // signal.
      caught = !side_files().empty() && process_alive(s.pid);
      // The signal stays pending while the process is stopped and takes effect when SIGCONT lets
      // it go on, so it meets the copy where it was caught.
      kill(s.pid, sig);
      kill(s.pid, SIGCONT);
      Finished r = finish_program(s, 30);
      if (!caught) continue;
      // The status is 128 and the signal's number, as a shell tells it: 143 for SIGTERM, 130 for
      // SIGINT and 129 for SIGHUP.
      EXPECT_EQ(r.status, 128 + sig) << r.out;
      EXPECT_EQ(side_files(), std::vector<std::string>{});
      EXPECT_FALSE(std::filesystem::exists(dir.path() + "/vemomuz.exe")) << "no half copy under the target's name";
    }
    EXPECT_TRUE(caught) << "no copy was caught under way in 20 tries";
  }
}

TEST(VemoCmd, CommandLineMistakes) {
  // Without a command the program ends with 2 and complains on standard error, while the help that
  // was asked for goes to standard output with status 0.
  Finished none = run_program({vemo_cmd()});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("expected /c"), std::string::npos);
  Finished help = run_program({vemo_cmd(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: vemo-cmd /c"), std::string::npos);
}

}  // namespace
