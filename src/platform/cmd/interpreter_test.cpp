// The command interpreter over batch files of the launcher's kind.
#include "platform/cmd/interpreter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "testkit/testkit.h"

namespace vemo::cmd {
namespace {

using testkit::read_file;
using testkit::StdoutCapture;
using testkit::TempDir;
namespace fs = std::filesystem;

// Turns the bytes of a file into a string by iterators, so a NUL inside does not end it and the
// copy tests can compare binary contents.
std::string text_of(const std::string& path) {
  auto b = read_file(path);
  return std::string(b.begin(), b.end());
}

// A program that records its arguments, one a line, in the file `out`.
void write_recorder(const TempDir& dir, const std::string& name, const std::string& out) {
  // The quoted "$@" hands over each argument whole, spaces included, so "a b" lands on one line of
  // `out`. The redirection creates the file even when there are no arguments. `out` without a
  // directory is created where the program runs, not beside the script.
  dir.write(name, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + out + "\n");
  // Without the run bit the interpreter does not take a file for a program, so a recorder needs it
  // to be found at all.
  chmod((dir.path() + "/" + name).c_str(), 0755);
}

// Keeps PATH as it was around a test.
class InterpreterTest : public ::testing::Test {
 protected:
  // The value is copied into a string at once: the pointer from getenv may no longer hold once a
  // test calls setenv.
  void SetUp() override { saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : ""; }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  // Runs the batch text and returns what it printed.
  std::string run(const std::string& batch, int* status = nullptr) {
    // Each call overwrites test.bat, so a test may run several batches one after the other in the
    // same directory. The files that the earlier batches made stay there.
    dir_.write("test.bat", batch);
    // A new interpreter for each batch: echo is on again at its start, whatever the batch before
    // it switched off.
    Interpreter in;
    StdoutCapture capture;
    // The capture has to be in place before the batch starts and is taken only after it has ended,
    // so the result holds the output of the whole run.
    int s = run_batch(in, dir_.path() + "/test.bat");
    if (status) *status = s;
    return capture.take();
  }
  // The tests name files here with no directory in front, so they count on this directory being
  // the current one.
  TempDir dir_;
  std::string saved_path_;
};

TEST_F(InterpreterTest, EchoAndItsSwitches) {
  // The prompt is the current directory and ">". It stands before a command that is shown, not
  // before what the command prints.
  std::string prompt = fs::current_path().string() + ">";
  struct Case {
    const char* rule;
    std::string batch;
    std::string output;
  };
  // The end-of-file case splits its literal after \x1a because a hex escape takes in every hex
  // digit that follows, and the "ec" of "echo" would be part of it. In the code page case the byte
  // 0x94 is an o with two dots, which is 0xC3 0xB6 in UTF-8.
  const std::vector<Case> cases = {
      {"@echo off hides itself and every later command", "@echo off\r\necho hello\r\n", "hello\n"},
      {"echo is on at first: each command is shown first", "echo hello\r\n", prompt + "echo hello\nhello\n"},
      {"@ hides one command only", "@echo one\r\necho two\r\n", "one\n" + prompt + "echo two\ntwo\n"},
      {"echo off itself is shown, what follows is not", "echo off\r\necho x\r\n", prompt + "echo off\nx\n"},
      {"echo on brings it back", "@echo off\r\necho on\r\necho x\r\n", prompt + "echo x\nx\n"},
      {"echo alone tells the state", "@echo off\r\necho\r\n", "ECHO is off\n"},
      {"commands ignore case", "@ECHO OFF\r\nEcho Mixed\r\n", "Mixed\n"},
      {"rem does nothing", "@echo off\r\nrem echo not this\r\n", ""},
      {"LF lines and a last line without an end", "@echo off\necho a\necho b", "a\nb\n"},
      {"an end-of-file byte ends the batch", "@echo off\r\necho a\r\n\x1a" "echo b\r\n", "a\n"},
      {"empty and blank lines are skipped", "@echo off\r\n\r\n   \r\necho a\r\n", "a\n"},
      {"code page 437 text comes out as UTF-8", "@echo off\r\necho Nou mem\x94ri\r\n", "Nou mem\xc3\xb6ri\n"},
      {"a lone CR ends a line", "@echo off\recho a\recho b\r", "a\nb\n"},
      {"so does a CR before CR LF", "@echo off\r\recho a\r\r\necho b\r\n", "a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(run(c.batch), c.output);
  }
}

// A command that is not found sets the status to 1 but does not stop the batch. In the first run
// the echo after it succeeds and brings the status back to 0; in the second nothing follows, so
// the 1 stays.
TEST_F(InterpreterTest, UnknownCommandSaysSoAndTheBatchGoesOn) {
  int status = 0;
  EXPECT_EQ(run("@echo off\r\nvemomuz.exe vemodata.911\r\necho after\r\n", &status),
            "Bad command or file name\nafter\n");
  EXPECT_EQ(status, 0) << "the status is that of the last command";
  EXPECT_EQ(run("@echo off\r\nnosuchprogram\r\n", &status), "Bad command or file name\n");
  EXPECT_EQ(status, 1);
}

TEST_F(InterpreterTest, CopyIsBinaryAndKeepsTheRunBit) {
  // The length is given because the third byte is a NUL, at which a plain literal would end. The
  // other bytes are those a text copy would spoil: CR LF, a CR alone at the end, and 0x1A, which
  // ends a batch file when it is read as one.
  std::string bytes("MZ\x00\x01\r\n\x1a\xff\r", 9);
  dir_.write("vemodata.69", bytes);
  chmod("vemodata.69", 0755);
  EXPECT_EQ(run("@echo off\r\ncopy vemodata.69 vemomuz.exe\r\n"), "        1 file(s) copied\n");
  EXPECT_EQ(text_of("vemomuz.exe"), bytes);
  struct stat st {};
  ASSERT_EQ(stat("vemomuz.exe", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Over a file that was there, without the run bit: the copy gets it.
  dir_.write("plain", std::string("old old old"));
  // The target starts with other rights and a longer text than the source's 9 bytes, so neither
  // old rights nor old bytes left at the end would go unnoticed.
  chmod("plain", 0644);
  run("@echo off\r\ncopy vemodata.69 plain\r\n");
  EXPECT_EQ(text_of("plain"), bytes);
  ASSERT_EQ(stat("plain", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A second run of one show copies the player over the first run's, which
// is running: the copy replaces it, and the running one goes on with its
// own file. Nothing else stays beside the target.
TEST_F(InterpreterTest, CopyReplacesAProgramThatIsRunning) {
  fs::copy_file("/bin/sleep", dir_.path() + "/vemomuz.exe");
  chmod("vemomuz.exe", 0755);
  // Kept for the comparison after the copy, when the name vemomuz.exe already leads to the new
  // file.
  const std::vector<uint8_t> before = read_file("vemomuz.exe");
  ASSERT_FALSE(before.empty());
  // The 600 seconds only have to outlast the test, which kills the program itself once it is done.
  auto running = testkit::start_program({dir_.path() + "/vemomuz.exe", "600"});
  ASSERT_GT(running.pid, 0);
  // The copy comes once the program runs from the file, not before its exec.
  const std::string exe = "/proc/" + std::to_string(running.pid) + "/exe";
  // Until its exec the child's exe link still names the test program. The link holds a resolved
  // path, so the expected one is made canonical too; otherwise a symbolic link in the path of the
  // temporary directory would keep the two from ever being equal.
  ASSERT_TRUE(testkit::wait_until([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec) == fs::canonical(fs::path(dir_.path()) / "vemomuz.exe", ec);
  })) << "the program did not start";
  dir_.write("vemodata.69", std::string("MZ a player of another build"));
  chmod("vemodata.69", 0755);
  EXPECT_EQ(run("@echo off\r\ncopy vemodata.69 vemomuz.exe\r\n"), "        1 file(s) copied\n");
  EXPECT_EQ(text_of("vemomuz.exe"), "MZ a player of another build");
  // (Older kernels refuse to open a running program for writing at all;
  // newer ones let the bytes under it change, and it may crash when it
  // pages them in.)
  EXPECT_TRUE(read_file(exe) == before)
      << "the running program keeps its own file";
  // The program goes on until here because its file can be read through /proc only while the
  // process lives.
  kill(running.pid, SIGKILL);
  testkit::finish_program(running);
  // The whole directory is compared, so a side file of the copy would show under whatever name it
  // had. test.bat is there because run() writes it.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"test.bat", "vemodata.69", "vemomuz.exe"}));
}

TEST_F(InterpreterTest, CopySwitchesAreTakenAndPathsAreNoSwitches) {
  dir_.write("a", std::string("bytes"));
  // One switch stands before the names and one after them, so neither may be counted as a file
  // name: the two names left are a and b.
  EXPECT_EQ(run("@echo off\r\ncopy /b a b /y\r\n"), "        1 file(s) copied\n");
  EXPECT_EQ(text_of("b"), "bytes");
  fs::create_directory("d");
  // An absolute path starts with a slash just as a switch does. Here one is the target and below
  // one is the source, and both have to be taken as files.
  EXPECT_EQ(run("@echo off\r\ncopy a " + dir_.path() + "/d\r\n"), "        1 file(s) copied\n");
  EXPECT_EQ(text_of("d/a"), "bytes") << "a directory as the target takes the file's name";
  EXPECT_EQ(run("@echo off\r\ncopy " + dir_.path() + "/a c\r\n"), "        1 file(s) copied\n");
  EXPECT_EQ(text_of("c"), "bytes");
}

TEST_F(InterpreterTest, CopyFailuresAreReportedAndTheBatchGoesOn) {
  struct Case {
    const char* rule;
    std::string batch;
    std::string output;
  };
  dir_.write("a", std::string("x"));
  // These names differ only in case, so the test needs a file system that tells them apart; on
  // another one they would fall together into two files.
  for (const char* name : {"VEMODATA.911", "Vemodata.911", "VEMOMUZ.EXE", "Vemomuz.exe"}) dir_.write(name, std::string(name));
  // A name that fits two files with neither of them spelled exactly so is refused rather than
  // guessed. For "copy a A" there is only the file a, so A is matched to it and the copy would be
  // onto itself. The "echo on" after the missing source prints nothing, so the two lines before it
  // are all the output.
  const std::vector<Case> cases = {
      {"a missing source", "@echo off\r\ncopy vemodata.69 vemomuz.exe\r\necho on\r\n",
       "File not found - vemodata.69\n        0 file(s) copied\n"},
      {"a file onto itself", "@echo off\r\ncopy a A\r\n", "File cannot be copied onto itself\n        0 file(s) copied\n"},
      {"one argument", "@echo off\r\ncopy a\r\n", "Invalid number of parameters\n"},
      {"a source that two files differ from only in case", "@echo off\r\ncopy vemodata.911 b\r\n",
       "Cannot copy vemodata.911 to b: VEMODATA.911 and Vemodata.911 differ only in case\n        0 file(s) copied\n"},
      {"a target that two files differ from only in case", "@echo off\r\ncopy a vemomuz.exe\r\n",
       "Cannot copy a to vemomuz.exe: VEMOMUZ.EXE and Vemomuz.exe differ only in case\n        0 file(s) copied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(run(c.batch), c.output);
  }
  // The names as the batch spelled them must not appear as new files beside those that were there.
  EXPECT_FALSE(fs::exists("vemomuz.exe"));
  EXPECT_FALSE(fs::exists("b"));
  EXPECT_EQ(text_of("a"), "x");
  EXPECT_EQ(text_of("VEMOMUZ.EXE"), "VEMOMUZ.EXE") << "neither target is written";
  EXPECT_EQ(text_of("Vemomuz.exe"), "Vemomuz.exe");
}

TEST_F(InterpreterTest, NoCarriageReturnEndsUpInAName) {
  dir_.write("a", std::string("x"));
  // The first copy ends in CR CR LF and the second in a CR alone at the end of the file. Were only
  // one CR taken off before LF, the first target would be named "a2" and a CR.
  run("@echo off\r\ncopy a a2\r\r\ncopy a a3\r");
  EXPECT_EQ(text_of("a2"), "x");
  EXPECT_EQ(text_of("a3"), "x");
  EXPECT_FALSE(fs::exists("a2\r"));
  EXPECT_FALSE(fs::exists("a3\r"));
}

TEST_F(InterpreterTest, CopyRefusesWhatIsNotARegularFile) {
  // Neither end may wait for ever: a FIFO has no other side here.
  dir_.write("a", std::string("x"));
  // Opening a FIFO blocks until the other side is opened too, so an interpreter that opened one
  // before looking at its type would hang this test instead of failing it.
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(mkfifo("vemomuz.exe", 0755), 0);
  fs::create_directory("dir");
  struct Case {
    const char* rule;
    std::string line;
    std::string output;
  };
  // The message names the file as the batch spelled it: VEMOMUZ.EXE is matched to the FIFO
  // vemomuz.exe but told in upper case. /dev/null shows that a target outside the directory is
  // held to the same rule.
  const std::vector<Case> cases = {
      {"a FIFO as the source", "copy fifo b", "Cannot copy fifo to b: fifo is not a regular file\n"},
      {"a FIFO as the target", "copy a vemomuz.exe",
       "Cannot copy a to vemomuz.exe: vemomuz.exe is not a regular file\n"},
      {"a FIFO as the target, named in another case", "copy a VEMOMUZ.EXE",
       "Cannot copy a to VEMOMUZ.EXE: VEMOMUZ.EXE is not a regular file\n"},
      {"a device as the target", "copy a /dev/null", "Cannot copy a to /dev/null: /dev/null is not a regular file\n"},
      {"a directory as the source", "copy dir b", "Cannot copy dir to b: dir is not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(run("@echo off\r\n" + c.line + "\r\n"), c.output + "        0 file(s) copied\n");
  }
  EXPECT_FALSE(fs::exists("b"));
  struct stat st {};
  // lstat looks at the name itself, so a link put in the FIFO's place would not pass for it.
  ASSERT_EQ(lstat("vemomuz.exe", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "what was refused is left as it was";
}

TEST(ReadBatchLine, HoldsNoMoreThanItsLimitWhateverTheLine) {
  struct Read {
    BatchLine::Status status;
    std::string text;
  };
  struct Case {
    const char* rule;
    std::string bytes;
    std::vector<Read> lines;
  };
  const std::string longest(kLongestBatchLine, 'x');
  // The limit counts the text without its line end: kLongestBatchLine bytes and CR LF are still
  // whole. A line that is too long gives no text, and the next read starts at the line after it.
  // The lengths 13 and 7 keep the NUL inside the literals; a line with a NUL comes back in full,
  // with its own status.
  const std::vector<Case> cases = {
      {"the longest line is whole", longest + "\r\nnext", {{BatchLine::Ok, longest}, {BatchLine::Ok, "next"}}},
      {"one byte more is too long", longest + "x\r\nnext", {{BatchLine::TooLong, ""}, {BatchLine::Ok, "next"}}},
      {"a line of 4 MB is read past", std::string(4 << 20, 'y') + "\nnext",
       {{BatchLine::TooLong, ""}, {BatchLine::Ok, "next"}}},
      {"a NUL byte is told, not cut at", std::string("del a\0b\r\nnext", 13),
       {{BatchLine::HasNul, std::string("del a\0b", 7)}, {BatchLine::Ok, "next"}}},
      {"nothing after the end-of-file byte", "a\x1a\nb\n", {{BatchLine::Ok, "a"}, {BatchLine::End, ""}}},
      {"an empty stream has no line", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::FILE* f = testkit::memory_stream(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    ASSERT_NE(f, nullptr);
    std::vector<Read> lines = c.lines;
    // End is asked for twice after the last line: reading past the end has to go on giving End,
    // also after 0x1A, where bytes are still left in the stream.
    lines.push_back({BatchLine::End, ""});
    lines.push_back({BatchLine::End, ""});  // and so on for ever
    for (const Read& want : lines) {
      BatchLine line = read_batch_line(f);
      EXPECT_EQ(line.status, want.status);
      EXPECT_EQ(line.text, want.text);
      // The capacity is looked at and not the length, since a string that was filled and then
      // cleared keeps its memory. Twice the limit leaves room for a string that grows by doubling.
      EXPECT_LE(line.text.capacity(), 2 * kLongestBatchLine) << "a long line is never held";
    }
    std::fclose(f);
  }
}

TEST_F(InterpreterTest, NamesAreMatchedWithoutRegardToCase) {
  dir_.write("VemoData.69", std::string("player"));
  write_recorder(dir_, "Prog.EXE", "ran");
  // The file is named in another case for copy and for del, and "prog" has to find Prog.EXE by
  // case and by extension at once.
  run("@echo off\r\ncopy VEMODATA.69 out\r\ndel VEMODATA.69\r\nprog 1\r\n");
  EXPECT_EQ(text_of("out"), "player");
  EXPECT_FALSE(fs::exists("VemoData.69"));
  EXPECT_EQ(text_of("ran"), "1\n");
}

TEST_F(InterpreterTest, ProgramsAreFoundHereFirstThenOnPath) {
  fs::create_directory("bin");
  write_recorder(dir_, "bin/tool", "from-path");
  write_recorder(dir_, "bin/both.exe", "both-from-path");
  write_recorder(dir_, "both.exe", "both-from-here");
  // PATH holds nothing but bin now. The recorders still work, as they name /bin/sh in full and use
  // only what is built into the shell.
  setenv("PATH", (dir_.path() + "/bin").c_str(), 1);
  struct Case {
    const char* rule;
    std::string line;
    std::string file;
    std::string args;
  };
  // In the last case a shell would put in the value of HOME, split at the semicolon, expand the
  // star and open a pipe. The program gets the two words as they were written, split only at the
  // blank.
  const std::vector<Case> cases = {
      {"a program on PATH", "tool a b", "from-path", "a\nb\n"},
      {"upper case finds it on PATH too", "TOOL x", "from-path", "x\n"},
      {"the extension may be left out", "both z", "both-from-here", "z\n"},
      {"with the extension", "both.exe y", "both-from-here", "y\n"},
      {"each argument its own, double quotes group", "tool \"a b\"  c", "from-path", "a b\nc\n"},
      {"never through a shell", "tool $HOME;rm *|x", "from-path", "$HOME;rm\n*|x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Several cases write the same file, so the one from the case before goes first; else a
    // program that did not run would pass on old output.
    fs::remove(c.file);
    run("@echo off\r\n" + c.line + "\r\n");
    EXPECT_EQ(text_of(c.file), c.args);
  }
  // bin/both.exe is the only program that writes this file, so its absence shows that the one in
  // the current directory won in both cases.
  EXPECT_FALSE(fs::exists("both-from-path"));
}

TEST_F(InterpreterTest, ProgramsAreWaitedForAndGiveTheirStatus) {
  // The file is written only after the pause, so an interpreter that did not wait would return
  // before slow.out exists. The 3 is a status that comes from nowhere but the script.
  dir_.write("slow", std::string("#!/bin/sh\nsleep 0.2\necho done > slow.out\nexit 3\n"));
  chmod("slow", 0755);
  int status = 0;
  std::string out = run("@echo off\r\nslow\r\n", &status);
  EXPECT_EQ(text_of("slow.out"), "done\n") << "the batch ends only after the program";
  EXPECT_EQ(status, 3);
}

TEST_F(InterpreterTest, ABatchFileNamedInABatchTakesOverForGood) {
  // As on DOS: the named batch runs in the caller's place, and the rest of
  // the caller is never run.
  dir_.write("Other.BAT", std::string("echo inner\r\nthird\r\necho not this\r\n"));
  dir_.write("third.bat", std::string("echo last\r\n"));
  int status = -1;
  // The hand-over is made twice, from test.bat to Other.BAT and from there to third.bat, and
  // neither caller gets control back. The status starts at -1, so the 0 has to come from the run.
  EXPECT_EQ(run("@echo off\r\nother\r\necho outer\r\n", &status), "inner\nlast\n")
      << "echo stays off across the hand-over";
  EXPECT_EQ(status, 0);
}

TEST_F(InterpreterTest, DelRemovesAndTellsOfMissingFiles) {
  dir_.write("gone", std::string("x"));
  // The first del succeeds and prints nothing; the one message comes from the second, which no
  // longer finds the file.
  EXPECT_EQ(run("@echo off\r\ndel gone\r\ndel gone\r\n"), "File not found - gone\n");
  EXPECT_FALSE(fs::exists("gone"));
}

TEST_F(InterpreterTest, DataFilesWithoutTheRunBitAreNoPrograms) {
  dir_.write("vemodata.911", std::string("music"));
  EXPECT_EQ(run("@echo off\r\nvemodata.911\r\n"), "Bad command or file name\n");
}

TEST_F(InterpreterTest, SplitArguments) {
  // Blanks and tabs separate arguments and make no empty ones, at the ends or in a row. An empty
  // argument has to be quoted, so a pair of quotes gives one argument and an empty line none.
  EXPECT_EQ(split_arguments("  a\tb  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_arguments("\"\""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_arguments(""), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace vemo::cmd
