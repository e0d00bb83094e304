// vemo-cmd: the command interpreter the launcher runs its batch file with.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cmd/interpreter.h"
#include "vemo_version.h"

namespace {

constexpr const char* kUsage =
    "Usage: vemo-cmd /c COMMAND [ARG]...\n"
    "Runs one command line as the DOS command interpreter did; a batch file\n"
    "(.bat) runs line by line. It knows echo, rem, copy and del, and runs\n"
    "programs found in the current directory, then on PATH (names without\n"
    "regard to case, .com/.exe/.bat optional). Exit status: that of the last\n"
    "command; 2 for a bad command line.\n"
    "\n"
    "Options:\n"
    "  /?, --help   show this help\n"
    "  --version    show the version\n";

}  // namespace

int main(int argc, char** argv) {
  // The interpreter's command line is DOS's (/c and a command line), which
  // no option parser reads; --help and --version stand alone before it.
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "/?") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(version_line("vemo-cmd").c_str());
    return 0;
  }
  if (argc < 3 || (std::strcmp(argv[1], "/c") != 0 && std::strcmp(argv[1], "/C") != 0)) {
    return usage_error("vemo-cmd", "expected /c and a command");
  }
  std::string line;
  for (int i = 2; i < argc; ++i) line += (i > 2 ? " " : "") + std::string(argv[i]);
  // The command given with /c is not echoed; a batch file it names echoes
  // its lines until "echo off", as DOS did.
  vemo::cmd::Interpreter in;
  return vemo::cmd::run_command_line(in, "@" + line);
}
