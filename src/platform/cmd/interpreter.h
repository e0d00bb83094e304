// vemo-cmd, our small command interpreter: it runs batch files of the kind
// the show's launcher writes, as the DOS command interpreter did.
//
// Each line of a batch file (CR LF or LF, up to an end-of-file byte 1Ah) is
// one command. "@" before a command keeps it from being echoed; "echo off"
// and "echo on" switch echoing for the lines that follow. The commands:
//   echo [on|off|TEXT]   rem ...   copy SRC DST   del FILE   PROGRAM [ARGS]
// A program is looked up in the current directory first, then in each
// directory of PATH, its name matched without regard to case, the
// extension .com, .exe or .bat optional. A program is run with its
// arguments as separate argv entries (never through a shell) and waited
// for; a batch file is run by the same interpreter, after which the
// calling batch goes on. A command that names nothing found prints "Bad
// command or file name" and the batch goes on.
#pragma once

#include <string>
#include <vector>

namespace vemo::cmd {

struct Interpreter {
  bool echo = true;
  int last_status = 0;  // of the last command, like ERRORLEVEL
};

// Runs one command line. Returns its status (0 for success).
int run_command_line(Interpreter& in, const std::string& line);

// Runs every line of a batch file. Returns 1 when the file cannot be read,
// otherwise the status of the last command.
int run_batch(Interpreter& in, const std::string& path);

// Finds a program or batch file by a command name: the current directory
// first, then PATH; "" when there is none.
std::string find_program(const std::string& name);

// Finds a file in `dir` whose name equals `name` without regard to case
// (an exact match wins); "" when there is none. Returns the path.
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
