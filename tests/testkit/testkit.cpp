/*
 * Sets up and inspects the surroundings of a test: the display device and its hooks, scratch
 * files, captured output, child programs, and what /proc and /dev/shm say about them. Hooks carry
 * control back into the tests, by throwing when the show ends the process and by checking a
 * published frame at a retrace. Child programs pass from start_program to finish_program through a
 * Started record that holds the pid and the paths of two output files. The current directory,
 * standard output and the device hooks belong to the whole process, so the objects that change
 * them put them back or clear them when they end.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/device.h"
#include "platform/process.h"
#include "platform/retrace.h"

namespace vemo::testkit {

namespace {
// Leaving by exception keeps the [[noreturn]] promise and unwinds the code under test up to
// whoever catches ProcessEnded, so its destructors run.
[[noreturn]] void throw_process_ended(int status) { throw ProcessEnded{status}; }
}  // namespace

void DisplayTest::SetUp() {
  platform::use_local_device();
  platform::set_exit_handler(throw_process_ended);
  platform::set_retrace_observer(nullptr, nullptr);
}

void DisplayTest::TearDown() {
  platform::set_exit_handler(nullptr);
  platform::set_retrace_observer(nullptr, nullptr);
}

namespace {
// A template for mkdtemp/mkstemp in $TMPDIR (or /tmp).
std::string temporary(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both give /tmp. mkdtemp and mkstemp overwrite the six X's in
  // place, so callers hand them the string's own data().
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "-XXXXXX";
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = temporary("vemo-test");
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
  // Must be read before the change below, as the destructor returns here.
  old_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
  // The error_code overloads report failure without throwing, which matters in a destructor. The
  // directory is left before it is removed, so the process does not stay in a deleted one.
  std::error_code ec;
  std::filesystem::current_path(old_cwd_, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  write(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::FILE* memory_stream(const std::vector<uint8_t>& bytes) {
  // A real temporary file, so that seeking relative to the end works as
  // with the files the show reads.
  std::FILE* f = std::tmpfile();
  if (!f) return nullptr;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Writing left the position at the end. The rewind also gives the repositioning that C requires
  // between writing and reading one stream.
  std::rewind(f);
  return f;
}

std::vector<uint8_t> read_file(const std::string& path) {
  // Plain calls: a stream throws from its buffer when a read fails (a
  // directory, a /proc file of a process that has just ended).
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Drops what was read so far: the caller gets the whole file or nothing, never a part. A
      // failed read therefore looks the same as an empty file; read_proc tells the two apart.
      bytes.clear();
      break;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fd);
  return bytes;
}

StdoutCapture::StdoutCapture() {
  // Text already buffered belongs to the real standard output and must go there before the
  // descriptor is redirected.
  std::fflush(stdout);
  file_ = std::tmpfile();
  saved_fd_ = dup(STDOUT_FILENO);
  // Redirecting the descriptor, not the stdio stream, also catches direct writes and the output of
  // child processes that inherit it.
  dup2(fileno(file_), STDOUT_FILENO);
}

std::string StdoutCapture::take() {
  // Only the first call ends the capture; later ones return an empty string. That lets the
  // destructor call take() whether or not the test did.
  if (done_) return {};
  done_ = true;
  // Flushes while the descriptor still points at the file; after the dup2 below, buffered text
  // would go to the real output and be missing from the result.
  std::fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  std::rewind(file_);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  std::fclose(file_);
  return out;
}

StdoutCapture::~StdoutCapture() { take(); }

std::vector<uint8_t> visible_screen() {
  const uint8_t* s = platform::device()->screen;
  return std::vector<uint8_t>(s, s + platform::kVisibleBytes);
}

std::vector<uint8_t> palette_bytes() {
  const uint8_t* p = platform::device()->palette;
  return std::vector<uint8_t>(p, p + platform::kPaletteBytes);
}

PublishedFrames::PublishedFrames() {
  platform::DeviceState* d = platform::device();
  // Attaches as consumer before the observer goes in, so the callback never runs unattached. The
  // callback captures nothing and gets this object through the user pointer, so the object must
  // stay at one address; copying is deleted.
  d->consumer_attached.store(1);
  platform::set_retrace_observer(
      [](const platform::DeviceState& state, void* user) {
        auto* self = static_cast<PublishedFrames*>(user);
        platform::DeviceState* dev = platform::device();
        const platform::Frame* f = platform::next_frame(dev);
        if (!f) {
          // Such a retrace leaves a fault but no Retrace entry, so retraces() can be shorter than
          // the number of retraces seen.
          self->faults_.push_back("tick " + std::to_string(state.tick) + ": no frame published");
          return;
        }
        // A repeat leaves pixels_ and palette_ as the last full frame set them, and that older
        // content is what gets compared with the display below.
        if (!f->repeat) {
          self->pixels_.assign(f->pixels, f->pixels + platform::kVisibleBytes);
          self->palette_.assign(f->palette, f->palette + platform::kPaletteBytes);
        } else if (self->pixels_.empty()) {
          self->faults_.push_back("tick " + std::to_string(f->tick) + ": a repeat with no frame before it");
          // Full-sized zero buffers keep the loops below in range, and the next repeat no longer
          // counts as one without a frame before it.
          self->pixels_.assign(platform::kVisibleBytes, 0);
          self->palette_.assign(platform::kPaletteBytes, 0);
        }
        Retrace r{f->tick, 0, 0, crc32_hex(self->pixels_.data(), self->pixels_.size())};
        // Each comparison adds 0 or 1, so three differing bytes give stale_pixels 3.
        for (size_t i = 0; i < platform::kVisibleBytes; ++i) r.stale_pixels += self->pixels_[i] != state.screen[i];
        for (size_t i = 0; i < platform::kPaletteBytes; ++i) r.stale_palette += self->palette_[i] != state.palette[i];
        if (r.stale_pixels || r.stale_palette)
          self->faults_.push_back("tick " + std::to_string(r.tick) + ": " + std::to_string(r.stale_pixels) +
                                  " pixels and " + std::to_string(r.stale_palette) +
                                  " palette bytes differ from the display");
        self->retraces_.push_back(std::move(r));
        // Comes last because f is read up to the construction of r above.
        platform::release_frame(dev);
      },
      this);
}

PublishedFrames::~PublishedFrames() {
  // The observer holds a pointer to this object, so it goes before the members are destroyed.
  platform::set_retrace_observer(nullptr, nullptr);
  platform::device()->consumer_attached.store(0);
}

std::vector<std::string> PublishedFrames::stale() const { return faults_; }

Started start_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& env) {
  Started s;
  std::string out_tmpl = temporary("vemo-out");
  std::string err_tmpl = temporary("vemo-err");
  int out_fd = mkstemp(out_tmpl.data());
  int err_fd = mkstemp(err_tmpl.data());
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
  s.out_path = out_tmpl;
  s.err_path = err_tmpl;
  // Taken before the fork, so that a device the child makes cannot be listed as an earlier one.
  s.devices_before = shm_names("vemo-");
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  // These pointers lead into args, a writable copy of argv, which must not change until execv has
  // used them.
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    for (const std::string& e : env) {
      // Splits at the first '=', so "A=b=c" sets A to "b=c", and "A=" sets it to an empty value
      // instead of unsetting it.
      auto eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    // The directory changes before execv, so a relative argv[0] is resolved from cwd. Status 126
    // means chdir failed and 127 that execv did; _exit skips the exit handlers inherited from the
    // test process.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  s.pid = pid;
  return s;
}

Finished finish_program(const Started& s, int timeout_s) {
  Finished f;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    pid_t r = waitpid(s.pid, &status, WNOHANG);
    if (r == s.pid) break;
    if (r < 0) {
      ADD_FAILURE() << "lost the program " << s.pid;
      return f;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(s.pid, SIGKILL);
      // Blocks until the killed child is reaped and fills in status, normally giving 128 + 9 = 137
      // below. Output written before the kill is still collected.
      waitpid(s.pid, &status, 0);
      ADD_FAILURE() << "the program did not end within " << timeout_s << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto text = [](const std::string& path) {
    std::vector<uint8_t> b = read_file(path);
    // The file is deleted once read, so a Started can be finished only once.
    std::remove(path.c_str());
    return std::string(b.begin(), b.end());
  };
  f.out = text(s.out_path);
  f.err = text(s.err_path);
  return f;
}

Finished run_program(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env, int timeout_s) {
  return finish_program(start_program(argv, cwd, env), timeout_s);
}

std::string corpus_dir() { return VEMO_TESTKIT_CORPUS_DIR; }

std::string corpus_missing() {
  std::error_code ec;
  if (!std::filesystem::is_directory(corpus_dir(), ec)) return "no shared corpus at " + corpus_dir();
  for (const char* sub : {"fli", "pcx"})
    if (!std::filesystem::is_directory(corpus_dir() + "/" + sub, ec))
      return "the shared corpus at " + corpus_dir() + " has no " + sub + "/";
  return "";
}

bool corpus_required() {
  const char* v = std::getenv("VEMO_REQUIRE_CORPUS");
  // Unset, empty and "0" mean no; any other value, even "no", means yes.
  return v && *v && std::string(v) != "0";
}

std::string built(const std::string& relative) { return std::string(VEMO_TESTKIT_BINARY_DIR) + "/" + relative; }

std::optional<std::string> read_proc(int pid, const std::string& name) {
  // Plain calls: an ifstream throws from its buffer when a read fails.
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

bool process_alive(int pid) {
  std::optional<std::string> stat = read_proc(pid, "stat");
  if (!stat) return false;
  const std::string& line = *stat;
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // some, so the last ')' counts. In "42 (a) b) S" it is at index 8 and the state at 10.
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' && line[paren + 2] != 'X';
}

bool run_process_alive(int pid, int host) {
  if (!process_alive(pid)) return false;
  std::optional<std::string> env = read_proc(pid, "environ");
  if (!env) return false;
  // The closing dash keeps host 12 from matching a device of host 123.
  const std::string entry = std::string(platform::kDeviceEnv) + "=/vemo-" + std::to_string(host) + "-";
  // Entries in environ are separated by NUL bytes. A match counts only at the start of an entry;
  // one inside another variable's name or value is passed over and the search goes on.
  for (size_t at = env->find(entry); at != std::string::npos; at = env->find(entry, at + 1))
    if (at == 0 || (*env)[at - 1] == '\0') return true;
  return false;
}

std::vector<int> processes_in(const std::string& dir) {
  std::vector<int> pids;
  std::error_code ec;
  // The cwd links in /proc hold resolved paths, so dir must be resolved too or a symlink in it
  // would prevent a match. A dir that does not exist gives an empty list.
  auto want = std::filesystem::canonical(dir, ec);
  if (ec) return pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code link_ec;
    auto cwd = std::filesystem::read_symlink(e.path() / "cwd", link_ec);
    // An unreadable link, as for a process that has just ended, skips that process only.
    if (!link_ec && cwd == want && process_alive(std::stoi(name))) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<std::string> shm_names(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) names.push_back(n);
  }
  return names;
}

std::vector<std::string> devices_of(int pid, const std::vector<std::string>& before) {
  std::vector<std::string> made;
  for (const std::string& n : shm_names("vemo-" + std::to_string(pid) + "-"))
    if (std::find(before.begin(), before.end(), n) == before.end()) made.push_back(n);
  return made;
}

std::vector<std::string> devices_of(const Started& started) { return devices_of(started.pid, started.devices_before); }

int shell(const std::string& command, std::string* out) {
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  // Reads to the end before pclose, so a command with much output cannot block on a full pipe
  // while being waited for.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = std::move(text);
  if (status == -1) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the line end, so "a\n" gives one line and "a\n\nb" gives "a", "" and "b". Without
    // a final line end, start passes the size and the loop stops.
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> lines_of(const std::string& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  return split_lines(std::string(bytes.begin(), bytes.end()));
}

std::string crc32_hex(const uint8_t* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, data, static_cast<uInt>(size));
  // Eight digits and the terminating NUL; the format pads short values with zeros.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc));
  return buf;
}

std::string unused_x_display() {
  for (int n = 900; n < 1000; ++n) {
    std::error_code ec;
    // A socket or a lock file alone is enough to rule a number out. Nothing is reserved: a second
    // call returns the same name until a server takes it.
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n), ec) &&
        !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock", ec))
      return ":" + std::to_string(n);
  }
  return "";
}

KillUnlessFinished::~KillUnlessFinished() {
  // A test should set finished once finish_program has reaped the child, since its pid may then
  // pass to another process. The Started is held by reference and must outlive this guard.
  if (!finished) kill(started.pid, SIGKILL);
}

bool wait_until(const std::function<bool()>& done, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    // Asked before the deadline is checked, so done runs at least once even with a timeout of 0.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vemo::testkit
