// The processes of a run as the host sees them from outside: which still
// exist, which carry the run's device, and stopping them -- politely first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vemo::platform {

// Reaps every ended child (the host is the subreaper of the run's orphans).
void reap_children();

// True while a process (a process of the group) with this id runs; a
// zombie has ended, whether or not anyone has reaped it yet.
bool process_alive(pid_t pid);
bool group_alive(pid_t pgid);

// True when the process was started with the device `device` in its
// environment: every process of the run inherits it.
bool has_device_env(pid_t pid, const std::string& device);

// Every process but this one that carries the device.
std::vector<pid_t> stray_processes(const std::string& device);

// Sends SIGTERM to the processes (and to the group, when pgid > 0), waits
// for them to end, then SIGKILL to those still there.
void stop_processes(const std::vector<pid_t>& pids, pid_t pgid);

}  // namespace vemo::platform
