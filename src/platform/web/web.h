// The web page's platform: what its parts share. In the page there is one
// process: the device is this module's own memory, the launcher's batch file
// runs through our interpreter in the same process, and the programs it names
// are entry points of this module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/device.h"

namespace vemo::web {

// A program's end (end_process) unwinds to the interpreter line that started
// it, as a process's end returned to the batch on DOS.
struct ProgramEnded {
  int status;
};

// The user ended the run (Esc): everything unwinds to the page's main.
struct RunStopped {};

// What the page asked for.
struct Settings {
  platform::Clock clock = platform::Clock::Real;
  int64_t speed = platform::kSpeedVintage;
  bool frame_log = false;
};
Settings& settings();

// Called by the retrace clock whenever a retrace passes: the frame log and
// the canvas.
void frame_passed(platform::DeviceState& d);
// The frame log of the run so far, lines as vemo-play --frame-log writes them.
const std::string& frame_log();

// Sleeps to an absolute time of the monotonic clock, in nanoseconds; the
// page goes on meanwhile.
void sleep_until_ns(int64_t deadline_ns);
// While the page holds the show (its tab hidden or frozen), waits until it
// lets go; returns how long the page held it since the last call, in
// nanoseconds (0 when it did not).
int64_t wait_out_hold();
// Lets the page run for a moment now and then in the virtual clock, which
// never sleeps, so that it stays responsive.
void yield_now_and_then();

// Waits until the page has the show's file `name` (relative to the show or
// under /show), when it is still on its way; at once otherwise.
void wait_for_file(const char* name);

// The programs: a program file on the page's file system holds this line
// and the name of the entry point, e.g. "vemo-entry vemo".
constexpr const char* kEntryMagic = "vemo-entry ";
int run_program(const std::string& path, const std::string& name, const std::vector<std::string>& args);

// The music player, an entry point like vemo.exe.
int vemomuz_main(int argc, char** argv);

}  // namespace vemo::web
