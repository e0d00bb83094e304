/*
 * Turns the command line into a HostOptions, or into a reason why it cannot run.
 * parse_host_options splits off the program behind "--", lets CLI11 sort the rest into switches
 * and raw text, then turns that text into values with parse_speed, parse_ticks (which hands each
 * item to parse_moment) and parse_show_part. Options are checked against each other only after
 * CLI11 has read the whole line, so their order on it does not matter. The caller's HostOptions is
 * filled along the way: after an Error it may be half filled.
 */
#include "platform/host/options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "platform/host/show_parts.h"
#include "vemo_version.h"

namespace vemo::platform {

// CLI11 is given no descriptions below, so this text is the only account of the options: one added
// to or changed in parse_host_options has to be changed here by hand as well.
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
    "                      the extension (.mp4, .mov or .m4v: H.264; .mkv: lossless\n"
    "                      FFV1; any other is refused); FILE is written only when\n"
    "                      the show played to its end and the video holds it whole\n"
    "  --record-scale N    enlarge the recorded frames N times (default 3, 1 for\n"
    "                      .mkv)\n"
    "  --frame-log FILE    write one line per retrace: '<tick> <mode> <crc>', tick\n"
    "                      from 1, mode as two hex digits, crc the CRC-32 of the\n"
    "                      768 palette bytes and the 64000 visible bytes; written\n"
    "                      beside FILE and given its name at the run's end (with\n"
    "                      --clock real, to FILE as it goes); never kept cut short\n"
    "                      by a write that failed\n"
    "  --snapshot DIR --at T1,T2,...\n"
    "                      write the frames of those ticks as DIR/<tick>.png;\n"
    "                      a tick counts retraces from 1, or is a time from the\n"
    "                      start (12.5s, 1:02, 1:02.5); the names are padded\n"
    "                      with zeros to the width of the last tick, so that\n"
    "                      they sort\n"
    "  --from PART         run the show unseen in the virtual clock up to PART,\n"
    "                      then go on in the clock asked for: every frame from\n"
    "                      there on is the frame of a whole run. PART is page:N,\n"
    "                      effect:dots, effect:blobs, effect:tiles or\n"
    "                      effect:replay (:N for the N-th run), animation:666 or\n"
    "                      animation:347 (:N for the N-th play), title, finale,\n"
    "                      tick:T or a time (1:23.5, 83.5s); with --loop, @FILE\n"
    "                      reads PART from FILE at the start of every round\n"
    "  --loop              play the show again and again until Esc, the window\n"
    "                      closed or a signal, nothing left behind between rounds\n"
    "                      (not with --record, --frame-log or --snapshot); SIGUSR1\n"
    "                      ends a round at once and starts the next\n"
    "  -h, --help          show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "In the window: Esc or closing it ends the run, Alt+Enter toggles fullscreen,\n"
    "F12 writes a PNG screenshot to the current directory.\n"
    "\n"
    "A show directory is played by one run of vemo.exe at a time: a second run\n"
    "of it is refused while one plays it. Ctrl+Z stops the whole run, show and\n"
    "music too; fg or bg goes on with all of it.\n"
    "\n"
    "Exit status: the program's own; 128+N when it was ended by signal N; 1 when\n"
    "the run could not be started; 2 for a bad command line.\n";

// *speed is written only on success, so a refused text leaves the caller's value standing.
bool parse_speed(const std::string& text, int64_t* speed) {
  if (text == "native") {
    *speed = kSpeedNative;
    return true;
  }
  if (text == "vintage") {
    *speed = kSpeedVintage;
    return true;
  }
  // strtoll would skip blanks and take a sign; asking for a digit first refuses " 5", "+5" and
  // "-5" before it runs.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it otherwise: an error left from earlier
  // would refuse a good number.
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  // end points at the first character not read, the x of "12x", and at the closing NUL when all
  // was used. "0" gets this far and fails on n <= 0.
  if (errno || *end || n <= 0) return false;
  *speed = n;
  return true;
}

// A colon or a closing s makes the text a time; without either it is a count of retraces. So "875"
// is tick 875, but "875s" is the tick 875 seconds into the run. *tick is written only on success.
bool parse_moment(const std::string& item, uint64_t* tick) {
  if (item.empty() || item[0] < '0' || item[0] > '9') return false;
  bool time = item.back() == 's' || item.find(':') != std::string::npos;
  if (!time) {
    char* end = nullptr;
    errno = 0;
    unsigned long long t = std::strtoull(item.c_str(), &end, 10);
    // A fraction without its s, such as "12.5", is refused here: strtoull stops at the point.
    if (errno || *end || t == 0) return false;
    *tick = t;
    return true;
  }
  // [[H:]M:]S[.F] with S under 60 after a colon, or S[.F]s alone.
  std::string text = item.back() == 's' ? item.substr(0, item.size() - 1) : item;
  // The s belongs to plain seconds only: "62s" and "1:02" pass, "1:02s" does not.
  if (item.back() == 's' && text.find(':') != std::string::npos) return false;
  double seconds = 0;
  size_t start = 0;
  int fields = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    std::string field = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // With nothing but digits and at most one point let through, strtod below meets no sign,
    // exponent or word. "12ms" arrives as "12m" and fails on the m; "1:" fails on its empty last
    // field.
    if (field.empty() || field.find_first_not_of("0123456789.") != std::string::npos ||
        field.find('.') != field.rfind('.'))
      return false;
    bool last = colon == std::string::npos;
    if (!last && field.find('.') != std::string::npos) return false;  // only the seconds have a fraction
    double v = std::strtod(field.c_str(), nullptr);
    // The first field has no such limit: "90:00" is 5400 seconds, while "1:60" is refused.
    if (fields > 0 && v >= 60) return false;
    // Each further field makes what was read before it sixty times larger: "1:02.5" gives 1, then
    // 1 x 60 + 2.5 = 62.5.
    seconds = seconds * 60 + v;
    if (++fields > 3) return false;
    if (last) break;
    start = colon + 1;
  }
  // Bounds the product below, so that the cast to uint64_t is defined; a row of digits so long
  // that strtod returns infinity fails here too. The + 1 then makes time 0 tick 1.
  if (!(seconds < 1e9)) return false;
  *tick = static_cast<uint64_t>(seconds * kRetraceHz) + 1;
  return true;
}

// One bad item refuses the whole list, but the moments before it are already in the set by then:
// the result is of use only when this returns true.
bool parse_ticks(const std::string& text, std::set<uint64_t>* ticks) {
  size_t start = 0;
  // start may equal the size: after the comma of "1," an empty item is left, and it has to reach
  // parse_moment to be refused. An empty text is refused the same way.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint64_t t = 0;
    if (!parse_moment(item, &t)) return false;
    ticks->insert(t);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !ticks->empty();
}

ParseResult parse_host_options(int argc, const char* const* argv, HostOptions* options, std::string* error) {
  // Everything after the first "--" is the program and its arguments, options
  // included; CLI11 reads what comes before.
  int end = 1;
  while (end < argc && std::string(argv[end]) != "--") ++end;
  // end equals argc when there is no "--". Only the first one splits the line; a later one is
  // handed to the program like any other argument.
  if (end < argc) {
    for (int i = end + 1; i < argc; ++i) options->program.emplace_back(argv[i]);
    if (options->program.empty()) {
      *error = "-- needs a program";
      return ParseResult::Error;
    }
  }

  CLI::App app("", "vemo-play");
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", version_line("vemo-play"));
  // CLI11 copies these defaults into an option when it is added, so this has to come before the
  // add_option calls. With it "--speed native --speed 250" means 250 instead of being an error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Optional, so that an option not given differs from one given an empty value: the first keeps
  // the default, the second can be refused.
  std::optional<std::string> show_dir, clock, speed, scale, record_scale, ticks;
  app.add_option("-C", show_dir);
  // Without the override a switch is given or not given: "--headless=1" is an error.
  app.add_flag("--headless", options->headless)->disable_flag_override();
  app.add_option("--clock", clock);
  app.add_option("--speed", speed);
  app.add_option("--scale", scale);
  app.add_flag("--fullscreen", options->window.fullscreen)->disable_flag_override();
  app.add_flag("--square-pixels", options->window.square_pixels)->disable_flag_override();
  app.add_option("--record", options->record);
  app.add_option("--record-scale", record_scale);
  app.add_option("--frame-log", options->frame_log);
  app.add_option("--snapshot", options->snapshot_dir);
  app.add_option("--at", ticks);
  std::optional<std::string> from;
  app.add_option("--from", from);
  app.add_flag("--loop", options->loop)->disable_flag_override();
  app.allow_extras();  // reported below, in the words vemo-play has always used
  // CLI11 sees argv[1] up to argv[end - 1]: neither the program name nor anything from "--" on.
  std::vector<std::string> args;
  for (int i = end - 1; i >= 1; --i) args.emplace_back(argv[i]);  // CLI11 takes them in reverse
  try {
    // Help and version come out of parse as exceptions derived from ParseError, so their handlers
    // must stand before the general one, which would turn them into errors.
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return ParseResult::Help;
  } catch (const CLI::CallForVersion&) {
    return ParseResult::Version;
  } catch (const CLI::ParseError& e) {
    *error = e.what();
    return ParseResult::Error;
  }

  if (!app.remaining().empty()) {
    // Only the first leftover is named. "--fullscreen-please" is called an option; "show", or a
    // dash alone, an argument.
    const std::string extra = app.remaining().front();
    *error = (extra.size() > 1 && extra[0] == '-' ? "unknown option '" : "unexpected argument '") + extra + "'";
    return ParseResult::Error;
  }
  if (show_dir) {
    if (show_dir->empty()) {
      *error = "-C needs a directory";
      return ParseResult::Error;
    }
    options->show_dir = *show_dir;
  }
  if (clock) {
    if (*clock == "virtual") {
      options->clock = Clock::Virtual;
    } else if (*clock == "real") {
      options->clock = Clock::Real;
    } else {
      *error = "--clock must be virtual or real, not '" + *clock + "'";
      return ParseResult::Error;
    }
    // An unset clock reads Clock::Virtual as well: only this flag tells a virtual clock asked for
    // from none asked for.
    options->clock_given = true;
  }
  if (speed && !parse_speed(*speed, &options->speed)) {
    *error = "--speed must be native, vintage or a positive number, not '" + *speed + "'";
    return ParseResult::Error;
  }
  // Both scales share one rule. Each tuple holds the name for the message, the raw text and the
  // field to fill; a scale not given is skipped and its field keeps its default.
  for (auto [name, text, to] : {std::tuple{"--scale", &scale, &options->window.scale},
                                std::tuple{"--record-scale", &record_scale, &options->record_scale}}) {
    if (!*text) continue;
    const std::string& value = **text;
    char* stop = nullptr;
    long n = std::strtol(value.c_str(), &stop, 10);
    // No look at errno is needed: on overflow strtol returns the largest or smallest long, and
    // both lie outside 1 to 16.
    if (value.empty() || *stop || n < 1 || n > 16) {
      *error = std::string(name) + " must be a whole number from 1 to 16, not '" + value + "'";
      return ParseResult::Error;
    }
    *to = static_cast<int>(n);
  }
  if (ticks && !parse_ticks(*ticks, &options->snapshot_ticks)) {
    *error = "--at needs ticks from 1 or times (12.5s, 1:02), separated by commas, not '" + *ticks + "'";
    return ParseResult::Error;
  }
  if (from) {
    ShowPart part;
    // The file is not opened here, only the form of the argument is checked. Any other text is
    // parsed now, so that a bad part is refused before the run starts.
    if (from->size() > 1 && (*from)[0] == '@') {
      if (!options->loop) {
        *error = "--from @FILE goes with --loop";
        return ParseResult::Error;
      }
    } else if (!parse_show_part(*from, &part, error)) {
      return ParseResult::Error;
    }
    // The text is kept, not the parsed part, which served only as a check: "@FILE" has no part
    // yet.
    options->from = *from;
  }
  if (!options->record.empty() && !options->from.empty()) {
    *error = "--record takes a whole run: --from cannot go with it";
    return ParseResult::Error;
  }
  if (options->loop && (!options->record.empty() || !options->frame_log.empty() || !options->snapshot_dir.empty())) {
    *error = "--loop plays to the window: --record, --frame-log and --snapshot take one run";
    return ParseResult::Error;
  }
  // Two tests for emptiness that differ mean that one of the pair came without the other; both
  // empty or both filled pass.
  if (options->snapshot_dir.empty() != options->snapshot_ticks.empty()) {
    *error = "--snapshot and --at go together";
    return ParseResult::Error;
  }
  return ParseResult::Run;
}

}  // namespace vemo::platform
