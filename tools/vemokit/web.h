// vemokit web: a show directory made into a web page that plays it as
// vemo-play does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vemo::kit {

struct WebOptions {
  std::string player_dir;  // the show built for the web: vemo.js, vemo.wasm, the page's files
  bool force = false;      // replace OUTDIR even when it is not a page this command wrote
  bool offline = false;    // add a worker that keeps the page for offline use
};

// A data file larger than this makes a page slow to start: the page
// downloads every file of the show before the show begins.
constexpr uint64_t kPageFileWarning = 16u << 20;

// The marker a page made by make_web_page carries at its top: its first
// line names the page, every other line one file the page holds.
constexpr const char* kPageMarker = ".vemokit-web";

// A data file of the show as the page carries it: its name in the page
// (the name the show asks for) and the file it is copied from.
struct ShowFile {
  std::string name;
  std::string path;
};

// The files of the show in `show_dir` that the page carries: the data
// files the show and its music player read, those that are there, in the
// order the show names them. Nothing else in the directory goes into a page.
std::vector<ShowFile> page_show_files(const std::string& show_dir);

// Writes the page of `show_dir` into the directory `out_dir`: index.html,
// the program (vemo.js, vemo.wasm, vemo-page.js), the music player of the
// page (libopenmpt as an AudioWorklet, when the build has it) and the show's
// data files under show/, its programs as the page's entry points. Only
// regular files are copied, and a link that leads out of the show directory
// is refused. The page is made whole in a new directory beside `out_dir`,
// then put in its place: a page this command made there before (and
// nothing else) is replaced in one step, an empty directory taken, any
// other directory refused unless `force`. Returns warnings, one line each
// (files over kPageFileWarning). Throws Error.
std::vector<std::string> make_web_page(const std::string& show_dir, const std::string& out_dir,
                                       const WebOptions& options);

}  // namespace vemo::kit
