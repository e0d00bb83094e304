// vemokit web: a show directory made into a web page that plays it as
// vemo-play does.
#pragma once

#include <string>

namespace vemo::kit {

struct WebOptions {
  std::string player_dir;  // the show built for the web: vemo.js, vemo.wasm, the page's files
};

// The music of a page: the module rendered once through, and where the
// player's loop goes back to.
struct WebMusic {
  double loop_start_seconds = 0;
  double loop_end_seconds = 0;  // the length of the first pass
};

// Writes the page of `show_dir` into the directory `out_dir`: index.html,
// the program (vemo.js, vemo.wasm), the show's data files under show/ and,
// when the show has its music, the music rendered to music.opus. The
// directory is written whole or not at all; an old page there is replaced,
// anything else that is not empty is refused. Throws Error.
void make_web_page(const std::string& show_dir, const std::string& out_dir, const WebOptions& options);

// Renders a music module once through, 44100 Hz stereo, into an Ogg Opus
// file (through ffmpeg). Throws Error.
WebMusic render_web_music(const std::string& module_path, const std::string& out_path);

}  // namespace vemo::kit
