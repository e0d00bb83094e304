// Process services on the web page: a program's end returns to the batch
// line that started it, and the batch file runs through our interpreter in
// this same process.
#include <cstdio>
#include <string>

#include "platform/cmd/interpreter.h"
#include "platform/process.h"
#include "platform/web/web.h"

namespace vemo::platform {
namespace {

ExitHandler g_exit_handler = nullptr;

}  // namespace

void set_exit_handler(ExitHandler handler) { g_exit_handler = handler; }

void end_process(int status) {
  std::fflush(stdout);
  if (g_exit_handler) g_exit_handler(status);
  throw web::ProgramEnded{status};
}

// As "vemo-cmd /c FILE": the command given with /c is not echoed.
int run_batch_file(const char* file) {
  std::fflush(stdout);
  cmd::Interpreter in;
  return cmd::run_command_line(in, std::string("@") + file);
}

}  // namespace vemo::platform
