// The guard of a run: a small process the host starts before anything of the
// run exists. It outlives a host killed outright (SIGKILL, a crash) and then
// does the host's end of the run in its place: it stops the run's processes
// and removes what the run made, so nothing is left behind however the host
// dies. A host that ends the run itself dismisses its guard.
#pragma once

#include <sys/types.h>

#include <string>

namespace vemo::platform {

class RunGuard {
 public:
  RunGuard() = default;
  ~RunGuard() { dismiss(); }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

  // Starts the guard. False (errno set) when it cannot be started; the run
  // may go on unguarded. The guard keeps `keep_fd` open (a lock the run
  // holds) until it ends: a host killed outright lets it go only once its
  // guard has cleaned up.
  bool start(int keep_fd = -1);

  // What the guard does when the host dies: stop the process group and
  // every process that carries the device, remove the device, remove the
  // files and directory trees -- in that order.
  void stop_group(pid_t pgid);
  void remove_device(const std::string& name);
  void remove_file(const std::string& path);
  void remove_tree(const std::string& path);

  // The host has ended the run itself: the guard ends doing nothing.
  void dismiss();

  pid_t pid() const { return pid_; }

 private:
  void send(char what, const std::string& text);

  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace vemo::platform
