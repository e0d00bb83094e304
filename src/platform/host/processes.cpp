/*
 * Finds and ends the processes of a run from outside, with signal 0 and the entries of /proc. A
 * process counts as alive when the kernel knows its id and its stat entry shows a state other than
 * zombie; for a group, every numbered entry of /proc is a candidate. Strays are found by the
 * device entry in their environment. Stopping goes through SIGTERM, a polled wait and SIGKILL,
 * with ended children reaped at each look. Nothing is remembered between calls, so an answer can
 * be out of date as soon as it is given.
 */
#include "platform/host/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/device.h"
#include "platform/retrace.h"

namespace vemo::platform {
namespace {

constexpr int64_t kTermGraceNs = 2000000000;  // time to end after SIGTERM, before SIGKILL
// Ten milliseconds, so one grace period holds about 200 polls at most.
constexpr useconds_t kPollUs = 10000;

}  // namespace

// Takes the status of whichever child has ended and drops it, so a caller who needs the status of
// one child must wait for that child first. The loop stops at 0 (children left, none ended) and at
// -1 (no children).
void reap_children() {
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
}

namespace {

// The state letter and process group of a process from /proc; false when
// it is not there.
bool read_stat(pid_t pid, char* state, pid_t* pgrp) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name stands in parentheses and may itself hold spaces and ')', so the fields are
  // counted from the last one: "42 (a) b) S 1 40" leaves " S 1 40", which gives state S, parent 1
  // and group 40.
  auto paren = line.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream rest(line.substr(paren + 1));
  long ppid = 0, group = 0;
  if (!(rest >> *state >> ppid >> group)) return false;
  *pgrp = static_cast<pid_t>(group);
  return true;
}

template <typename F>
void for_each_process(F f) {
  // With an error code, a /proc that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    f(static_cast<pid_t>(std::stol(name)));
  }
}

}  // namespace

bool process_alive(pid_t pid) {
  // Only ESRCH means that the process is gone; a refusal for lack of permission still proves it
  // exists. Ids of 0 and below are turned away because kill takes them as groups.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  char state = 0;
  pid_t pgrp = 0;
  return read_stat(pid, &state, &pgrp) && state != 'Z';
}

bool group_alive(pid_t pgid) {
  // A quick no for a group that is gone. A yes is not enough, since a group made up of zombies
  // still answers, so the members' states are read below.
  if (kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  bool alive = false;
  for_each_process([&](pid_t pid) {
    char state = 0;
    pid_t pgrp = 0;
    if (!alive && read_stat(pid, &state, &pgrp) && pgrp == pgid && state != 'Z') alive = true;
  });
  return alive;
}

bool has_device_env(pid_t pid, const std::string& device) {
  // Read with plain calls into one buffer: the end of a run asks this of
  // every process on the machine.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Ends at the end of the file or at an error; what was read before an error is still searched.
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // One whole entry: at the start or after a NUL, and ending in a NUL or
  // the end.
  const std::string want = std::string(kDeviceEnv) + "=" + device;
  for (size_t at = env.find(want); at != std::string::npos; at = env.find(want, at + 1)) {
    bool starts = at == 0 || env[at - 1] == '\0';
    // Without this test, device "a1" would also match an entry whose value is "a12".
    bool ends = at + want.size() == env.size() || env[at + want.size()] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

std::vector<pid_t> stray_processes(const std::string& device) {
  std::vector<pid_t> pids;
  for_each_process([&](pid_t pid) {
    // The host leaves itself out, so the list can go to stop_processes without ending the caller.
    if (pid != getpid() && has_device_env(pid, device)) pids.push_back(pid);
  });
  return pids;
}

void stop_processes(const std::vector<pid_t>& pids, pid_t pgid) {
  auto alive = [&] {
    reap_children();
    if (pgid > 0 && group_alive(pgid)) return true;
    for (pid_t p : pids)
      if (process_alive(p)) return true;
    return false;
  };
  if (!alive()) return;
  // Each id must be above 0, because kill reads 0 and negative numbers as groups. A process that
  // is listed and also in the group gets the signal twice.
  for (pid_t p : pids) kill(p, SIGTERM);
  if (pgid > 0) kill(-pgid, SIGTERM);
  int64_t deadline = monotonic_ns() + kTermGraceNs;
  while (alive() && monotonic_ns() < deadline) usleep(kPollUs);
  if (!alive()) return;
  for (pid_t p : pids) kill(p, SIGKILL);
  if (pgid > 0) kill(-pgid, SIGKILL);
  // A second limited wait, so the function returns after about four seconds at most, even if
  // something is still there.
  deadline = monotonic_ns() + kTermGraceNs;
  while (alive() && monotonic_ns() < deadline) usleep(kPollUs);
}

}  // namespace vemo::platform
