// A show made from a folder of ordinary files: "vemokit new" makes the
// folder, each file named by its role in the show and numbered in the order
// the show shows it; "vemokit build" turns it into a show directory, remaking
// only what changed; "vemokit watch" builds again on every change and plays
// the show from the part that changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vemo::kit {

struct ProjectCommand {
  const char* name;
  const char* summary;
  const char* help;
  int (*run)(const std::vector<std::string>& args);  // the arguments after the command's name
};

const std::vector<ProjectCommand>& project_commands();

// A role of a source folder.
struct Role {
  const char* stem;     // "01-intro-picture": the source is STEM.EXT (or the folder STEM)
  const char* target;   // "vemodata.003"
  const char* part;     // where vemo-play --from replays it ("" from the start)
};

// What a build did.
struct BuildReport {
  std::vector<std::string> made;      // the files written, "vemodata.003" and the rest
  std::vector<std::string> kept;      // the files that were up to date
  std::vector<std::string> warnings;  // one line each
  int errors = 0;                     // of the check at the end
};

// Builds the show directory `out` from the source folder `src`. Lines for
// the user go to stdout (what was made) and stderr (warnings, errors).
BuildReport build_show(const std::string& src, const std::string& out, bool quiet = false);

// Makes a new source folder of working placeholders and its README.
void new_source_folder(const std::string& dir);

}  // namespace vemo::kit
