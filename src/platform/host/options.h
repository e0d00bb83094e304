// The command line of vemo-play, the host program.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/window_sink.h"

namespace vemo::platform {

struct HostOptions {
  // -C DIR: the show directory, the program's cwd. Empty when not given:
  // then the current directory for a program of one's own (-- PROGRAM),
  // the bundled show for vemo.exe.
  std::string show_dir;
  bool headless = false;            // --headless: no window
  bool clock_given = false;
  Clock clock = Clock::Virtual;     // --clock; virtual when headless, real otherwise
  int64_t speed = kSpeedVintage;    // --speed native|vintage|N (accesses per retrace)
  WindowOptions window;             // --scale N, --fullscreen, --square-pixels
  std::string record;               // --record FILE
  int record_scale = 0;             // --record-scale N; 0: by the file's format
  std::string frame_log;            // --frame-log FILE
  std::string snapshot_dir;         // --snapshot DIR
  std::set<uint64_t> snapshot_ticks;  // --at T1,T2,...
  std::vector<std::string> program;   // -- PROGRAM ARGS...; empty: vemo.exe
  std::string from;                   // --from PART: where the run starts to be seen
  bool loop = false;                  // --loop: play again and again
};

enum class ParseResult { Run, Help, Version, Error };

// Parses argv (argv[0] is the program name). On Error, *error holds a
// one-line reason.
ParseResult parse_host_options(int argc, const char* const* argv, HostOptions* options, std::string* error);

// Parses "native", "vintage" or a positive count of accesses per retrace.
bool parse_speed(const std::string& text, int64_t* speed);

// Parses one moment of a run into the tick then on the screen: a tick from
// 1 ("875"), or a time from the start in seconds ("12.5s") or minutes and
// seconds ("1:02", "1:02.5", "1:00:02"). Time t is the tick of the retrace
// under way at t, floor(t x 70.086) + 1, as a recording's frame at t is.
bool parse_moment(const std::string& text, uint64_t* tick);

// Parses "T1,T2,..." (moments as parse_moment takes them) into *ticks.
bool parse_ticks(const std::string& text, std::set<uint64_t>* ticks);

extern const char* const kHostUsage;

}  // namespace vemo::platform
