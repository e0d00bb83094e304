// vemomuz: the show's resident music player (delivered as vemodata.69).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "music/player.h"
#include "vemo_version.h"

namespace {

void usage(std::FILE* out) {
  std::fputs(
      "Usage: vemomuz [MUSIC-FILE]\n"
      "Starts MUSIC-FILE (a MOD, S3M, XM or IT module) playing in the background,\n"
      "looping, and returns at once. Without an argument, fades the music out and\n"
      "stops the player.\n"
      "\n"
      "Inside a run of vemo-play the player stops by itself when the run ends. In\n"
      "the virtual clock it plays nothing live: the second call writes the music of\n"
      "the span between the two calls to the WAV file named by VEMO_AUDIO_OUT.\n"
      "A file that cannot be played is reported and the status is still 0.\n"
      "\n"
      "Options:\n"
      "  -h, --help   show this help\n"
      "  --version    show the version\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("", "vemomuz");
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", version_line("vemomuz"));
  // A list takes any number of names, so the count is checked after parsing and a surplus gets
  // this program's own message.
  std::vector<std::string> files;
  app.add_option("MUSIC-FILE", files);
  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError. Their
    // handlers must come before the general one, or --help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    usage(stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::puts(version_line("vemomuz").c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error("vemomuz", e.what());
  }
  if (files.size() > 1) {
    return usage_error("vemomuz", "too many arguments");
  }
  // The exit status is whatever the player call returns. No argument at all is a valid request to
  // stop, so it must not be treated as an error.
  if (files.size() == 1) return vemo::music::start_music(files[0]);
  return vemo::music::stop_music();
}
