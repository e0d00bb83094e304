#include "platform/cmd/interpreter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/sparse_copy.h"

namespace vemo::cmd {
namespace {

constexpr const char* kBadCommand = "Bad command or file name\n";
constexpr int kEndOfFile = 0x1A;  // DOS's end-of-file byte

ProgramRunner g_runner = nullptr;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) ++a;
  while (b > a && is_blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

void say(const std::string& text) { platform::console_write(text.c_str()); }

bool has_extension(const std::string& name, const char* ext) {
  std::string n = lower(name);
  size_t len = std::strlen(ext);
  return n.size() > len && n.compare(n.size() - len, len, ext) == 0;
}

bool is_batch(const std::string& path) { return has_extension(path, ".bat"); }

bool is_regular(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool runnable(const std::string& path) {
  return is_regular(path) && (is_batch(path) || access(path.c_str(), X_OK) == 0);
}

// The candidate names of a command: the name itself, then with each of the
// DOS extensions when it has none of them.
std::vector<std::string> candidates(const std::string& name) {
  std::vector<std::string> names{name};
  if (!has_extension(name, ".com") && !has_extension(name, ".exe") && !has_extension(name, ".bat"))
    for (const char* ext : {".com", ".exe", ".bat"}) names.push_back(name + ext);
  return names;
}

std::string find_in_dir(const std::string& dir, const std::string& name) {
  for (const std::string& c : candidates(name)) {
    std::string path = find_file_nocase(dir, c);
    if (!path.empty() && runnable(path)) return path;
  }
  return "";
}

// Resolves a file argument of copy or del in the current directory, with
// DOS's disregard for case; a name not found stays as it is.
std::string resolve_file(const std::string& arg) {
  std::string path = arg;
  std::replace(path.begin(), path.end(), '\\', '/');
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string found = find_file_nocase(dir, p.filename().string());
  if (found.empty()) return path;
  return p.has_parent_path() ? found : std::filesystem::path(found).filename().string();
}

int do_echo(Interpreter& in, const std::string& rest) {
  std::string word = lower(trim(rest));
  if (word.empty()) {
    say(in.echo ? "ECHO is on\n" : "ECHO is off\n");
  } else if (word == "off") {
    in.echo = false;
  } else if (word == "on") {
    in.echo = true;
  } else {
    say(rest + "\n");
  }
  return 0;
}

// DOS switches of copy and del (/b, /y, ...): one letter after a slash.
// They change nothing here: every copy is binary, nothing asks.
std::vector<std::string> without_switches(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (const std::string& a : args)
    if (!(a.size() == 2 && a[0] == '/' && std::isalpha(static_cast<unsigned char>(a[1])))) kept.push_back(a);
  return kept;
}

// The side file of a copy under way. A signal that ends the interpreter
// meanwhile (the run stopped) removes it first: only async-signal-safe
// calls in the handler.
char g_copy_side_file[PATH_MAX];

void remove_side_file_and_end(int sig) {
  if (g_copy_side_file[0] != '\0') unlink(g_copy_side_file);
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  sigaction(sig, &deflt, nullptr);
  raise(sig);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While it lives, a signal that ends the interpreter removes the side file
// it was told of first.
class SideFileGuard {
 public:
  SideFileGuard() {
    g_copy_side_file[0] = '\0';
    struct sigaction sa {};
    sa.sa_handler = remove_side_file_and_end;
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndingSignals) sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], nullptr, &old_[i]);
      // A signal the interpreter was told to ignore stays ignored.
      if (old_[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &sa, nullptr);
    }
  }
  ~SideFileGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) sigaction(kEndingSignals[i], &old_[i], nullptr);
    g_copy_side_file[0] = '\0';
  }
  SideFileGuard(const SideFileGuard&) = delete;
  SideFileGuard& operator=(const SideFileGuard&) = delete;

  // Creates the side file from the template (as mkostemp does) with the
  // signals held back until its name is known to the handler.
  int create(std::string* tmpl) {
    sigset_t ending, old;
    sigemptyset(&ending);
    for (int sig : kEndingSignals) sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &old);
    int fd = tmpl->size() < sizeof g_copy_side_file ? mkostemp(tmpl->data(), O_CLOEXEC) : -1;
    if (fd < 0 && tmpl->size() >= sizeof g_copy_side_file) errno = ENAMETOOLONG;
    int error = errno;
    if (fd >= 0) std::memcpy(g_copy_side_file, tmpl->c_str(), tmpl->size() + 1);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return fd;
  }

 private:
  struct sigaction old_[std::size(kEndingSignals)] {};
};

int do_copy(const std::vector<std::string>& all) {
  std::vector<std::string> args = without_switches(all);
  if (args.size() != 2) {
    say(args.empty() ? "Required parameter missing\n" : "Invalid number of parameters\n");
    return 1;
  }
  std::string src = resolve_file(args[0]);
  std::string dst = resolve_file(args[1]);
  auto refuse = [&](const std::string& why) {
    say("Cannot copy " + args[0] + " to " + args[1] + ": " + why + "\n        0 file(s) copied\n");
    return 1;
  };
  // Two files that differ only in case are neither of them, as DOS has it.
  auto clash = [](const std::string& end) {
    platform::DosName n = platform::find_dos_name(end);
    return n.match == platform::DosName::clash ? n.text : std::string();
  };
  if (std::string both = clash(src); !both.empty()) return refuse(both);
  struct stat st {};
  if (stat(src.c_str(), &st) != 0) {
    say("File not found - " + args[0] + "\n        0 file(s) copied\n");
    return 1;
  }
  if (std::string both = clash(dst); !both.empty()) return refuse(both);
  // Only regular files are copied: a FIFO or a device at either end would
  // wait for ever for the other side, and a directory holds no bytes.
  if (!S_ISREG(st.st_mode)) return refuse(args[0] + " is not a regular file");
  struct stat dst_st {};
  if (stat(dst.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode))
    dst += "/" + std::filesystem::path(src).filename().string();
  bool dst_existed = stat(dst.c_str(), &dst_st) == 0;
  if (dst_existed && !S_ISREG(dst_st.st_mode)) return refuse(args[1] + " is not a regular file");
  if (dst_existed && dst_st.st_dev == st.st_dev && dst_st.st_ino == st.st_ino) {
    say("File cannot be copied onto itself\n        0 file(s) copied\n");
    return 1;
  }
  // The source's open does not wait (O_NONBLOCK), and it is checked again
  // once open, so a file swapped for a FIFO in between is refused too.
  int in = open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in >= 0 && (fstat(in, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(in);
    return refuse(args[0] + " is not a regular file");
  }
  // The copy is written beside the target and then renamed over it: a
  // target that is running (the player of another run of the same show)
  // cannot be opened for writing, but it can be replaced, and the running
  // program keeps its own file. Nothing half-written ever stands under the
  // target's name.
  std::string temp = dst + ".copy-XXXXXX";
  // A signal that ends the interpreter before the rename takes the side
  // file with it. The handlers are in place before the file exists.
  SideFileGuard side;
  int out = in < 0 ? -1 : side.create(&temp);
  bool ok = in >= 0 && out >= 0;
  if (in >= 0) fcntl(in, F_SETFL, fcntl(in, F_GETFL) & ~O_NONBLOCK);
  if (ok) ok = platform::copy_file_bytes(in, out, st.st_size);
  // The copy keeps the source's mode, run bit included, also over a file
  // that was there before.
  if (ok && fchmod(out, st.st_mode & 07777) != 0) ok = false;
  if (out >= 0 && close(out) != 0) ok = false;
  if (ok && rename(temp.c_str(), dst.c_str()) != 0) ok = false;
  if (in >= 0) close(in);
  if (!ok) {
    int err = errno;
    if (out >= 0) unlink(temp.c_str());
    say("Cannot copy " + args[0] + " to " + args[1] + ": " + std::strerror(err) + "\n        0 file(s) copied\n");
    return 1;
  }
  say("        1 file(s) copied\n");
  return 0;
}

int do_del(const std::vector<std::string>& all) {
  std::vector<std::string> args = without_switches(all);
  if (args.empty()) {
    say("Required parameter missing\n");
    return 1;
  }
  int status = 0;
  for (const std::string& a : args) {
    std::string path = resolve_file(a);
    if (!is_regular(path)) {
      say("File not found - " + a + "\n");
      status = 1;
    } else if (unlink(path.c_str()) != 0) {
      say("Access denied - " + a + "\n");
      status = 1;
    }
  }
  return status;
}

int run_program(const std::string& path, const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "vemo-cmd: cannot run %s: %s\n", name.c_str(), std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    execv(path.c_str(), argv.data());
    dprintf(STDERR_FILENO, "vemo-cmd: cannot run %s: %s\n", name.c_str(), strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

void set_program_runner(ProgramRunner runner) { g_runner = runner; }

std::string find_file_nocase(const std::string& dir, const std::string& name) {
  const platform::DosName found = platform::find_dos_name((dir.empty() ? "." : dir) + "/" + name);
  return found.match == platform::DosName::exact || found.match == platform::DosName::other_case ? found.path : "";
}

std::string find_program(const std::string& name) {
  if (name.empty()) return "";
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.find('/') != std::string::npos) {
    std::filesystem::path p(path);
    return find_in_dir(p.has_parent_path() ? p.parent_path().string() : "/", p.filename().string());
  }
  if (std::string found = find_in_dir(".", path); !found.empty()) return found;
  if (const char* programs = std::getenv(platform::kProgramDirEnv); programs && *programs)
    if (std::string found = find_in_dir(programs, path); !found.empty()) return found;
  const char* env = std::getenv("PATH");
  std::string dirs = env ? env : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty())
      if (std::string found = find_in_dir(dir, path); !found.empty()) return found;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

std::vector<std::string> split_arguments(const std::string& text) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < text.size() && (quoted || !is_blank(text[i])); ++i) {
      if (text[i] == '"') {
        quoted = !quoted;
      } else {
        arg += text[i];
      }
    }
    args.push_back(arg);
  }
  return args;
}

int run_command_line(Interpreter& in, const std::string& raw) {
  std::string line = trim(raw);
  bool quiet = false;
  while (!line.empty() && line[0] == '@') {
    quiet = true;
    line = trim(line.substr(1));
  }
  if (line.empty()) return in.last_status;
  if (in.echo && !quiet) {
    std::error_code ec;
    say(std::filesystem::current_path(ec).string() + ">" + line + "\n");
  }
  size_t end = 0;
  while (end < line.size() && !is_blank(line[end])) ++end;
  std::string word = line.substr(0, end);
  std::string rest = end < line.size() ? line.substr(end + 1) : "";
  std::string command = lower(word);
  int status;
  if (command == "rem") {
    status = 0;
  } else if (command == "echo") {
    status = do_echo(in, rest);
  } else if (command == "copy") {
    status = do_copy(split_arguments(rest));
  } else if (command == "del" || command == "erase") {
    status = do_del(split_arguments(rest));
  } else if (std::string path = find_program(word); path.empty()) {
    say(kBadCommand);
    status = 1;
  } else if (is_batch(path)) {
    if (in.in_batch) {
      in.next_batch = path;  // run_batch goes over to it when this line is done
      status = in.last_status;
    } else {
      status = run_batch(in, path);
    }
  } else {
    status = (g_runner ? g_runner : run_program)(path, word, split_arguments(rest));
  }
  in.last_status = status;
  return status;
}

BatchLine read_batch_line(std::FILE* f) {
  BatchLine line;
  int c = std::getc(f);
  if (c == kEndOfFile) std::ungetc(c, f);
  if (c == EOF || c == kEndOfFile) return line;
  line.status = BatchLine::Ok;
  for (; c != EOF && c != kEndOfFile; c = std::getc(f)) {
    if (c == '\n') return line;
    if (c == '\r') {
      int next = std::getc(f);
      if (next != '\n' && next != EOF) std::ungetc(next, f);
      return line;
    }
    if (line.text.size() == kLongestBatchLine) {
      line.status = BatchLine::TooLong;
      line.text.clear();  // the rest is read past, never kept
      line.text.shrink_to_fit();
    }
    if (line.status == BatchLine::TooLong) continue;
    if (c == '\0') line.status = BatchLine::HasNul;
    line.text += static_cast<char>(c);
  }
  // The end of the file or an end-of-file byte ends the last line; nothing
  // after an end-of-file byte is read.
  if (c == kEndOfFile) std::ungetc(c, f);
  return line;
}

int run_batch(Interpreter& in, const std::string& first) {
  // A batch file that names another hands control to it for good, as on
  // DOS: the rest of the first is never run. So a batch that names itself
  // starts over, on one open file at a time and a stack that does not
  // grow, until something stops it.
  std::string path = first;
  for (;;) {
    const char* reason = "";
    std::FILE* file = platform::open_for_reading(path.c_str(), &reason);
    if (!file) {
      say(kBadCommand);
      return in.last_status = 1;
    }
    in.in_batch = true;
    in.next_batch.clear();
    for (int number = 1;; ++number) {
      BatchLine line = read_batch_line(file);
      if (line.status == BatchLine::End) break;
      if (line.status == BatchLine::TooLong) {
        std::fprintf(stderr, "vemo-cmd: %s, line %d: longer than %zu bytes, not run\n", path.c_str(), number,
                     kLongestBatchLine);
        in.last_status = 1;
        continue;
      }
      if (line.status == BatchLine::HasNul) {
        std::fprintf(stderr, "vemo-cmd: %s, line %d: a NUL byte in the line, not run\n", path.c_str(), number);
        in.last_status = 1;
        continue;
      }
      run_command_line(in, line.text);
      if (!in.next_batch.empty()) break;
    }
    std::fclose(file);
    in.in_batch = false;
    if (in.next_batch.empty()) return in.last_status;
    path = std::move(in.next_batch);
    in.next_batch.clear();
  }
}

}  // namespace vemo::cmd
