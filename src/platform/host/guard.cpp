#include "platform/host/guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/processes.h"
#include "platform/process_name.h"
#include "platform/retrace.h"

namespace vemo::platform {
namespace {

// The host tells its guard what the run holds, one record at a time: a
// letter, the text, a NUL. A path holds no NUL.
constexpr char kGroup = 'g';
constexpr char kDevice = 'd';
constexpr char kFile = 'f';
constexpr char kTree = 't';
constexpr char kDismiss = 'x';

struct Orders {
  pid_t group = 0;
  std::string device;
  std::vector<std::string> files, trees;
  bool dismissed = false;
};

void take(Orders* o, char what, const std::string& text) {
  switch (what) {
    case kGroup: o->group = static_cast<pid_t>(std::stol(text)); break;
    case kDevice: o->device = text; break;
    case kFile: o->files.push_back(text); break;
    case kTree: o->trees.push_back(text); break;
    case kDismiss: o->dismissed = true; break;
    default: break;
  }
}

// The host's terminal, when its standard error is one: a progress line
// that had the bottom row to itself leaves the rows above it as the
// terminal's scrolling region until that is reset.
int terminal_fd = -1;

// The host is gone without ending its run: end it in its place. The
// terminal scrolls whole again first (saving and restoring the cursor, so
// this changes nothing on a terminal that already does).
void end_run(const Orders& o) {
  if (terminal_fd >= 0) {
    static const char kWholeScreenScrolls[] = "\0337\033[r\0338";
    if (write(terminal_fd, kWholeScreenScrolls, sizeof kWholeScreenScrolls - 1) < 0) {
    }
  }
  std::vector<pid_t> strays;
  if (!o.device.empty()) strays = stray_processes(o.device);
  stop_processes(strays, o.group);
  if (!o.device.empty()) shm_unlink(o.device.c_str());
  std::error_code ec;
  for (const std::string& f : o.files) std::filesystem::remove(f, ec);
  for (const std::string& t : o.trees) std::filesystem::remove_all(t, ec);
}

// Its own name, not the host's: what is sent to the host by name (pkill
// vemo-play) leaves the guard to clean up after it.
constexpr const char* kGuardName = "vemo-guard";

// A dismissed guard ends at once; one that does not (stopped, and stopped
// again) is not waited for longer than this before it is killed: the run
// it guarded is over.
constexpr int64_t kDismissWaitNs = 2000000000;

[[noreturn]] void guard_main(int fd, int keep_fd) {
  setsid();  // out of the host's group and terminal: what ends them does not end the guard
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = SIG_DFL;
  sigaction(SIGTERM, &sa, nullptr);
  if (isatty(STDERR_FILENO)) terminal_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, fd + 1);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int std_fd = 0; std_fd <= 2; ++std_fd)
      if (std_fd != fd) dup2(null, std_fd);
  }
  // Nothing of the host's stays open here (a pipe to an encoder must end
  // when the host closes it) but the orders, the terminal and what the
  // host asked to be held for as long as the run may need cleaning up.
  for (int other = 3, top = std::max({fd, terminal_fd, keep_fd}); other <= top; ++other)
    if (other != fd && other != terminal_fd && other != keep_fd) close(other);
  close_range(static_cast<unsigned>(std::max({fd, terminal_fd, keep_fd})) + 1, ~0U, 0);
  if (chdir("/") != 0) {
  }
  Orders orders;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\0')) != std::string::npos;) {
      if (end > 0) take(&orders, pending[0], pending.substr(1, end - 1));
      pending.erase(0, end + 1);
    }
  }
  if (!orders.dismissed) end_run(orders);
  _exit(0);
}

}  // namespace

bool RunGuard::start(int keep_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  signal(SIGPIPE, SIG_IGN);  // a guard that is gone shows as a failed write
  pid_t pid = fork_named(kGuardName);
  if (pid < 0) {
    int error = errno;
    close(fds[0]);
    close(fds[1]);
    errno = error;
    return false;
  }
  if (pid == 0) {
    close(fds[1]);
    guard_main(fds[0], keep_fd);
  }
  close(fds[0]);
  pid_ = pid;
  fd_ = fds[1];
  return true;
}

void RunGuard::send(char what, const std::string& text) {
  if (fd_ < 0) return;
  std::string record = what + text;
  record.push_back('\0');
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void RunGuard::stop_group(pid_t pgid) { send(kGroup, std::to_string(pgid)); }
void RunGuard::remove_device(const std::string& name) { send(kDevice, name); }
// The guard works from the root directory: it is told whole paths.
void RunGuard::remove_file(const std::string& path) { send(kFile, std::filesystem::absolute(path).string()); }
void RunGuard::remove_tree(const std::string& path) { send(kTree, std::filesystem::absolute(path).string()); }

void RunGuard::dismiss() {
  if (fd_ < 0) return;
  send(kDismiss, "");
  close(fd_);
  fd_ = -1;
  // A guard stopped from outside (kill -STOP) would never read the end of
  // its orders: it is woken, and killed if it still does not end.
  kill(pid_, SIGCONT);
  int64_t deadline = monotonic_ns() + kDismissWaitNs;
  int status;
  pid_t ended;
  while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && monotonic_ns() < deadline) usleep(5000);
  if (ended == 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

}  // namespace vemo::platform
