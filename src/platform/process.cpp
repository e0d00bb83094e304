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

// Code page 437, bytes 80h-FFh.
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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

char32_t cp437_to_unicode(unsigned char byte) {
  return byte < 0x80 ? static_cast<char32_t>(byte) : kCp437High[byte - 0x80];
}

void console_write(const char* cp437) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(cp437); *p; ++p)
    append_utf8(out, cp437_to_unicode(*p));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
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
  if (pid < 0) return -1;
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
