// vemo-cmd, our small command interpreter: it runs batch files of the kind
// the show's launcher writes, as the DOS command interpreter did.
//
// Each line of a batch file (ended by CR LF, CR or LF, up to an end-of-file
// byte 1Ah) is one command. The file is read as a stream: a line of more
// than kLongestBatchLine bytes, or one holding a NUL byte, is not run, and
// vemo-cmd says so on standard error with the file and line number. "@" before a command keeps it from being echoed; "echo off"
// and "echo on" switch echoing for the lines that follow. The commands:
//   echo [on|off|TEXT]   rem ...   copy SRC DST   del FILE   PROGRAM [ARGS]
// A program is looked up in the current directory first, then in the
// run's own program directory (VEMO_PROGRAM_DIR, which the host sets), then
// in each directory of PATH, its name matched without regard to case, the
// extension .com, .exe or .bat optional. A program is run with its
// arguments as separate argv entries (never through a shell) and waited
// for. A batch file named in a batch hands control to it, as on DOS: the
// calling batch does not go on (so one that names itself runs again and
// again, in constant memory, until it is stopped). A command that names
// nothing found prints "Bad command or file name" and the batch goes on.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace vemo::cmd {

// The longest batch line run; a longer one is read past, never held.
constexpr std::size_t kLongestBatchLine = 8192;

struct Interpreter {
  bool echo = true;
  int last_status = 0;     // of the last command, like ERRORLEVEL
  bool in_batch = false;   // a batch file is running its lines
  std::string next_batch;  // the batch file a line handed control to
};

// One line of a batch file as read from the stream.
struct BatchLine {
  enum Status { End, Ok, TooLong, HasNul } status = End;
  std::string text;  // without its line end; empty unless Ok or HasNul
};

// Reads the next line: bytes up to CR LF, a lone CR or LF, the end of the
// stream or an end-of-file byte 1Ah (which stays unread, so every later
// call returns End). Holds at most kLongestBatchLine bytes whatever the
// line's length.
BatchLine read_batch_line(std::FILE* f);

// Runs one command line. Returns its status (0 for success).
int run_command_line(Interpreter& in, const std::string& line);

// Runs every line of a batch file. Returns 1 when the file cannot be read,
// otherwise the status of the last command.
int run_batch(Interpreter& in, const std::string& path);

// Finds a program or batch file by a command name: the current directory
// first, then VEMO_PROGRAM_DIR, then PATH; "" when there is none.
std::string find_program(const std::string& name);

// Finds a file in `dir` whose name equals `name` without regard to case
// (an exact match wins; see platform::find_dos_name); "" when there is
// none, or when two or more differ from it only in case. Returns the path.
std::string find_file_nocase(const std::string& dir, const std::string& name);

// Splits a command's arguments at blanks; double quotes group.
std::vector<std::string> split_arguments(const std::string& text);

// How a program that was found is run: `path` is the file, `name` the
// command as written, `args` its arguments. Without a runner it is a process
// of its own (fork and exec), waited for. A platform of one process (the web
// page) runs programs as entry points of itself instead. Null restores the
// default.
using ProgramRunner = int (*)(const std::string& path, const std::string& name, const std::vector<std::string>& args);
void set_program_runner(ProgramRunner runner);

}  // namespace vemo::cmd
