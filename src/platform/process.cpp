// Process services: ending, the console, the command interpreter.
#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vemo::platform {
namespace {

ExitHandler g_exit_handler = nullptr;

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool is_executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Our own interpreter: beside the running executable, where it is
// installed, or else on PATH (a show directory with its own copy of
// vemo.exe, run by vemo-play, which puts its own directory there).
std::string find_interpreter() {
  std::string beside = executable_dir() + "/vemo-cmd";
  if (is_executable(beside)) return beside;
  if (const char* programs = std::getenv(kProgramDirEnv); programs && *programs)
    if (is_executable(std::string(programs) + "/vemo-cmd")) return std::string(programs) + "/vemo-cmd";
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "";
  size_t start = 0;
  while (start < dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && is_executable(dir + "/vemo-cmd")) return dir + "/vemo-cmd";
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return beside;
}

}  // namespace

void set_exit_handler(ExitHandler handler) { g_exit_handler = handler; }

void end_process(int status) {
  std::fflush(stdout);
  if (g_exit_handler) g_exit_handler(status);
  std::exit(status);
}

int run_batch_file(const char* file) {
  std::fflush(stdout);
  std::string interpreter;
  std::string switch_arg;
  if (const char* comspec = std::getenv("COMSPEC"); comspec && *comspec) {
    interpreter = comspec;
    switch_arg = "/c";
  } else {
    interpreter = find_interpreter();
    switch_arg = "/c";
  }
  pid_t pid = fork();
  if (pid < 0) {
    dprintf(STDERR_FILENO, "vemo: cannot start the command interpreter %s: %s\n", interpreter.c_str(), strerror(errno));
    return -1;
  }
  if (pid == 0) {
    execl(interpreter.c_str(), interpreter.c_str(), switch_arg.c_str(), file, static_cast<char*>(nullptr));
    // As DOS's system() the show does not look at the result; say why here.
    dprintf(STDERR_FILENO, "vemo: cannot run the command interpreter %s: %s\n", interpreter.c_str(), strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vemo::platform
