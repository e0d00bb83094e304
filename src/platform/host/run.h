// A run of the host: the device, the program's process group, the frame
// ring drained into the sinks, and the clean-up that leaves nothing behind.
#pragma once

#include "platform/host/options.h"

namespace vemo::platform {

// Runs the program as the options say and returns vemo-play's exit status:
// the program's own status, 128+N when it (or the run) was ended by signal
// N, 1 when the run could not be started or a sink failed.
int run_host(const HostOptions& options);

// Where the vemo.exe built with this host lives ("" when there is none):
// beside the running executable, or in the build tree's src/main.
std::string built_vemo_exe();

// The default show of the build tree ("" when it has not been built).
std::string bundled_show_dir();

}  // namespace vemo::platform
