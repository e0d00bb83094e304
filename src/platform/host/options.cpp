#include "platform/host/options.h"

#include <cerrno>
#include <cstdlib>

namespace vemo::platform {

const char* const kHostUsage =
    "Usage: vemo-play [OPTION]... [-- PROGRAM [ARG]...]\n"
    "Runs a vemo show on a VGA display of its own: creates the display device,\n"
    "starts PROGRAM (by default vemo.exe of the show directory, or the vemo.exe\n"
    "built with vemo-play when the directory has none) with the show directory\n"
    "as its current directory, sends its frames to the sinks chosen below, waits\n"
    "for it and exits with its exit status.\n"
    "\n"
    "Options:\n"
    "  -C DIR              the show directory (default: the bundled show; the\n"
    "                      current directory when a PROGRAM is given)\n"
    "  --headless          no window (also chosen when neither DISPLAY nor\n"
    "                      WAYLAND_DISPLAY is set)\n"
    "  --clock virtual|real\n"
    "                      virtual: time moves only when a retrace passes, as fast\n"
    "                      as the machine allows, no frame lost (default when\n"
    "                      headless); real: 70.086 retraces a second (default in\n"
    "                      a window)\n"
    "  --speed native|vintage|N\n"
    "                      the cost of touching the screen: vintage (default) is a\n"
    "                      486 with an ISA VGA card (40000 accesses a retrace), so\n"
    "                      work that never waits takes the time it took then;\n"
    "                      native charges nothing; N lets a retrace pass after\n"
    "                      every N screen accesses\n"
    "  --scale N           window size: N times 320x240 (default 3)\n"
    "  --fullscreen        start in fullscreen (Alt+Enter toggles it)\n"
    "  --square-pixels     show 320x200 with square pixels instead of the 4:3\n"
    "                      picture of a VGA monitor\n"
    "  --record FILE       record every frame to a video at 70.086 frames a second,\n"
    "                      with the music when the run has some; the format follows\n"
    "                      the extension (.mp4: H.264, the default choice; .mkv:\n"
    "                      lossless FFV1; others as ffmpeg chooses)\n"
    "  --record-scale N    enlarge the recorded frames N times (default 3, 1 for\n"
    "                      .mkv)\n"
    "  --frame-log FILE    write one line per retrace: '<tick> <mode> <crc>', tick\n"
    "                      from 1, mode as two hex digits, crc the CRC-32 of the\n"
    "                      768 palette bytes and the 64000 visible bytes\n"
    "  --snapshot DIR --at T1,T2,...\n"
    "                      write the frames of those ticks as DIR/<tick>.png\n"
    "  --help              show this help and exit\n"
    "\n"
    "In the window: Esc or closing it ends the run, Alt+Enter toggles fullscreen,\n"
    "F12 writes a PNG screenshot to the current directory.\n"
    "\n"
    "Exit status: the program's own; 128+N when it was ended by signal N; 1 when\n"
    "the run could not be started; 2 for a bad command line.\n";

bool parse_speed(const std::string& text, int64_t* speed) {
  if (text == "native") {
    *speed = kSpeedNative;
    return true;
  }
  if (text == "vintage") {
    *speed = kSpeedVintage;
    return true;
  }
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno || *end || n <= 0) return false;
  *speed = n;
  return true;
}

bool parse_ticks(const std::string& text, std::set<uint64_t>* ticks) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty() || item[0] < '0' || item[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long t = std::strtoull(item.c_str(), &end, 10);
    if (errno || *end || t == 0) return false;
    ticks->insert(t);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !ticks->empty();
}

ParseResult parse_host_options(int argc, const char* const* argv, HostOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Options take their value as the next argument or after '='.
    std::string value;
    bool has_inline = false;
    if (arg.rfind("--", 0) == 0) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_inline = true;
      }
    }
    auto take = [&](const char* what) {
      if (has_inline) return true;
      if (i + 1 >= argc) {
        *error = arg + " needs " + what;
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      return ParseResult::Help;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) options->program.emplace_back(argv[i]);
      if (options->program.empty()) {
        *error = "-- needs a program";
        return ParseResult::Error;
      }
    } else if (arg == "-C") {
      if (!take("a directory")) return ParseResult::Error;
      options->show_dir = value;
      if (value.empty()) {
        *error = "-C needs a directory";
        return ParseResult::Error;
      }
    } else if (arg.rfind("-C", 0) == 0 && arg.size() > 2 && arg[2] != '-') {
      options->show_dir = arg.substr(2);
    } else if (arg == "--headless") {
      options->headless = true;
    } else if (arg == "--clock") {
      if (!take("virtual or real")) return ParseResult::Error;
      if (value == "virtual") {
        options->clock = Clock::Virtual;
      } else if (value == "real") {
        options->clock = Clock::Real;
      } else {
        *error = "--clock must be virtual or real, not '" + value + "'";
        return ParseResult::Error;
      }
      options->clock_given = true;
    } else if (arg == "--speed") {
      if (!take("native, vintage or a number")) return ParseResult::Error;
      if (!parse_speed(value, &options->speed)) {
        *error = "--speed must be native, vintage or a positive number, not '" + value + "'";
        return ParseResult::Error;
      }
    } else if (arg == "--scale" || arg == "--record-scale") {
      if (!take("a whole number from 1 to 16")) return ParseResult::Error;
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || n < 1 || n > 16) {
        *error = arg + " must be a whole number from 1 to 16, not '" + value + "'";
        return ParseResult::Error;
      }
      (arg == "--scale" ? options->window.scale : options->record_scale) = static_cast<int>(n);
    } else if (arg == "--fullscreen") {
      options->window.fullscreen = true;
    } else if (arg == "--square-pixels") {
      options->window.square_pixels = true;
    } else if (arg == "--record") {
      if (!take("a file")) return ParseResult::Error;
      options->record = value;
    } else if (arg == "--frame-log") {
      if (!take("a file")) return ParseResult::Error;
      options->frame_log = value;
    } else if (arg == "--snapshot") {
      if (!take("a directory")) return ParseResult::Error;
      options->snapshot_dir = value;
    } else if (arg == "--at") {
      if (!take("a list of ticks")) return ParseResult::Error;
      if (!parse_ticks(value, &options->snapshot_ticks)) {
        *error = "--at needs ticks from 1, separated by commas, not '" + value + "'";
        return ParseResult::Error;
      }
    } else {
      *error = "unknown option '" + arg + "'";
      return ParseResult::Error;
    }
  }
  if (options->snapshot_dir.empty() != options->snapshot_ticks.empty()) {
    *error = "--snapshot and --at go together";
    return ParseResult::Error;
  }
  return ParseResult::Run;
}

}  // namespace vemo::platform
