// vemokit web: a show directory made into a web page that plays it as
// vemo-play does.
#pragma once

#include <string>

namespace vemo::kit {

struct WebOptions {
  std::string player_dir;  // the show built for the web: vemo.js, vemo.wasm, the page's files
};

// Writes the page of `show_dir` into the directory `out_dir`: index.html,
// the program (vemo.js, vemo.wasm, vemo-page.js), the music player of the
// page (libopenmpt as an AudioWorklet, when the build has it) and the show's
// data files under show/, its programs as the page's entry points. The
// directory is written whole or not at all; an old page there is replaced,
// anything else that is not empty is refused. Throws Error.
void make_web_page(const std::string& show_dir, const std::string& out_dir, const WebOptions& options);

}  // namespace vemo::kit
