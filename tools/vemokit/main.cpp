// vemokit: the authoring kit of vemo shows.
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vemo::kit::run_vemokit(args);
}
