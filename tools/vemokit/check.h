// Checking a whole show directory before it is played.
#pragma once

#include <string>
#include <vector>

namespace vemo::kit {

// One line per problem, each naming its file ("vemodata.112: ..."); empty
// when every file the show reads is present and of the right form. Where
// the show plays but does not look as it should (an animation's frames seen
// half drawn at the vintage speed), a line goes to *warnings when given.
std::vector<std::string> check_show(const std::string& dir, std::vector<std::string>* warnings = nullptr);

}  // namespace vemo::kit
