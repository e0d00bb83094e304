// The command line of vemokit: one tool, a subcommand each for the files of
// a show.
#pragma once

#include <string>
#include <vector>

namespace vemo::kit {

// A command line the tool does not understand; exit status 2.
struct UsageError {
  std::string message;
};

// Runs "vemokit ARGS..." (args without the program name) and returns its
// exit status: 0 done, 1 a problem found or a failure (reported on stderr),
// 2 a usage error.
int run_vemokit(const std::vector<std::string>& args);

}  // namespace vemo::kit
