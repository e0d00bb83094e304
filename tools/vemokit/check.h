// Checking a whole show directory before it is played.
#pragma once

#include <string>
#include <vector>

#include "platform/host/show_check.h"

namespace vemo::kit {

using platform::Severity;
using platform::ShowProblem;

// Every problem of the show in `dir`, each a line naming its file: first
// the quick look that vemo-play takes before a run, then, for the files
// that passed it, what only reading them whole tells (frames of the
// animations, the pictures' pixels, the pages). Errors are what the show
// will fail on; warnings what it runs with, not as meant. Empty when every
// file the show reads is present and of the right form.
std::vector<ShowProblem> check_show(const std::string& dir);

}  // namespace vemo::kit
