// Checking a whole show directory before it is played.
#pragma once

#include <string>
#include <vector>

namespace vemo::kit {

// One line per problem, each naming its file ("vemodata.112: ..."); empty
// when every file the show reads is present and of the right form.
std::vector<std::string> check_show(const std::string& dir);

}  // namespace vemo::kit
