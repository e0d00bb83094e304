// Process services: ending, the console, the command interpreter.
#include "platform/process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/device.h"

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

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The host that plays the show in `dir` (the directory of the running
// program): beside it; in the build tree it was built in (the bundled show
// in build/show, the program itself in build/src/main); in the installed
// tree (PREFIX/share/vemo/show, PREFIX/libexec/vemo); else on PATH. "" when
// there is none.
std::string find_host(const std::string& dir) {
  std::vector<std::string> candidates = {dir + "/vemo-play"};
  for (const char* up : {"/..", "/../.."})
    if (is_file(dir + up + "/CMakeCache.txt")) candidates.push_back(dir + up + "/src/platform/vemo-play");
  for (const char* installed : {"/share/vemo/show", "/libexec/vemo"})
    if (ends_with(dir, installed)) candidates.push_back(dir.substr(0, dir.size() - std::strlen(installed)) + "/bin/vemo-play");
  for (const std::string& c : candidates)
    if (is_file(c) && is_executable(c)) return c;
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "";
  size_t start = 0;
  while (start < dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!d.empty() && is_file(d + "/vemo-play") && is_executable(d + "/vemo-play")) return d + "/vemo-play";
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

}  // namespace

void enter_run(int argc, char** argv) {
  if (const char* device = std::getenv(kDeviceEnv); device && *device) return;
  // Where the program cannot tell where it lies, it has no show to hand on.
  const std::string self = executable_path();
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return;
  const std::string dir = slash == 0 ? "/" : self.substr(0, slash);
  const std::string host = find_host(dir);
  if (host.empty()) {
    dprintf(STDERR_FILENO,
            "vemo: the show plays under vemo-play, and there is none beside vemo.exe, in its tree or on PATH: "
            "start it with vemo-play -C '%s'\n",
            dir.c_str());
    std::exit(1);
  }
  // Without arguments exactly what "vemo-play -C DIR" runs; with them, this
  // program with them.
  std::vector<std::string> args = {host, "-C", dir};
  if (argc > 1 || self != dir + "/vemo.exe") {
    args.insert(args.end(), {"--", self});
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  }
  std::vector<char*> exec_argv;
  for (std::string& a : args) exec_argv.push_back(a.data());
  exec_argv.push_back(nullptr);
  std::fflush(stdout);
  execv(host.c_str(), exec_argv.data());
  dprintf(STDERR_FILENO, "vemo: cannot start %s: %s\n", host.c_str(), strerror(errno));
  std::exit(1);
}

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
