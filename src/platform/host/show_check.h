// The quick look at a show directory that vemo-play takes before it starts
// the chain, and that vemokit check starts from: every data file present,
// of the right kind and, by its header, of the right shape. It reads a few
// kilobytes of each file at most. Each problem is one line naming the file
// and, where there is one, the way to fix it.
#pragma once

#include <string>
#include <vector>

namespace vemo::platform {

enum class Severity {
  warning,  // the show runs, but not as meant (no music, a font cut short)
  error,    // the show will fail on it (end early, refuse a picture)
};

struct ShowProblem {
  Severity severity;
  std::string file;  // the data file's name, e.g. "vemodata.002"; "" for the directory
  std::string text;  // the whole line, e.g. "vemodata.002 is a PNG picture, not PCX: make it with vemokit picture"
};

// The data files of a show, the program aside.
const std::vector<std::string>& show_data_files();

// True when the directory holds at least one of them.
bool holds_show_data(const std::string& dir);

// The quick checks, in the order of show_data_files().
std::vector<ShowProblem> quick_check_show(const std::string& dir);

// "error" or "warning".
const char* severity_name(Severity s);

}  // namespace vemo::platform
