// vemomuz: the show's resident music player (delivered as vemodata.69).
#include <cstdio>
#include <cstring>

#include "music/player.h"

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
      "A file that cannot be played is reported and the status is still 0.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc > 2) {
    std::fputs("vemomuz: too many arguments\nTry 'vemomuz --help' for more information.\n", stderr);
    return 2;
  }
  if (argc == 2) return vemo::music::start_music(argv[1]);
  return vemo::music::stop_music();
}
