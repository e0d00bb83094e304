// A name of its own for a process that the host forks and that does not
// exec (the run's guard, the recorder's keepers): what is sent to the host
// by its name (pkill vemo-play, pkill -f vemo-play) must spare them, so
// that they can clean up after it.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vemo::platform {

// Sets the name the kernel keeps for this process (as ps and pkill show
// it) and writes it over the command line in place (which cannot grow: a
// longer name is cut). Only async-signal-safe calls, for use between fork
// and exec; a command line it cannot find stays as it was.
inline void name_this_process(const char* name) {
  prctl(PR_SET_NAME, name);
  // The command line lies in our memory from arg_start to arg_end, fields
  // 48 and 49 of /proc/self/stat (counted after the name in parentheses,
  // which may itself hold spaces and parentheses).
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char stat[2048];
  ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return;
  stat[n] = '\0';
  char* p = std::strrchr(stat, ')');
  if (p == nullptr) return;
  unsigned long long bounds[2] = {0, 0};
  int field = 2;
  for (++p; *p != '\0' && field < 49;) {
    while (*p == ' ') ++p;
    ++field;
    unsigned long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned long long>(*p - '0');
    while (*p != ' ' && *p != '\0') ++p;
    if (field == 48) bounds[0] = value;
    if (field == 49) bounds[1] = value;
  }
  if (field != 49 || bounds[0] == 0 || bounds[1] <= bounds[0]) return;
  char* start = reinterpret_cast<char*>(static_cast<uintptr_t>(bounds[0]));
  size_t room = static_cast<size_t>(bounds[1] - bounds[0]);
  size_t length = std::strlen(name);
  if (length >= room) length = room - 1;
  std::memset(start, 0, room);
  std::memcpy(start, name, length);
}

// Forks a child that is born with `name`: the kernel's name passes from the
// forking thread to the child, so the thread wears it for the moment of the
// fork and the child never carries the parent's. The child then names its
// command line too. Returns what fork returns.
inline pid_t fork_named(const char* name) {
  char own[17] = {};
  prctl(PR_GET_NAME, own);
  prctl(PR_SET_NAME, name);
  pid_t pid = fork();
  if (pid == 0) {
    name_this_process(name);
    return 0;
  }
  int error = errno;
  prctl(PR_SET_NAME, own);
  errno = error;
  return pid;
}

}  // namespace vemo::platform
