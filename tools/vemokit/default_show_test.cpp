// The bundled show, as the build made it, passes the kit's own check: every
// file present and of the form the show and other readers expect.
#include <gtest/gtest.h>

#include <filesystem>

#include "check.h"

namespace {

TEST(DefaultShow, PassesTheKitsCheck) {
  const std::string show = std::string(VEMO_BINARY_DIR) + "/show";
  if (!std::filesystem::exists(show + "/vemodata.112")) GTEST_SKIP() << "this build makes no default show";
  auto problems = vemo::kit::check_show(show);
  for (const auto& p : problems) ADD_FAILURE() << p.text;
}

}  // namespace
