// The entry of vemo.exe: its first argument chooses the phase.
#include <cstring>

#include "main/show.h"

bool is_show_phase(int argc, char** argv) {
  // Byte for byte, terminating zero included: a longer or shorter argument,
  // or the token in another case, is not the token.
  return argc >= 2 && std::strcmp(argv[1], kShowModeToken) == 0;
}

int vemo_main(int argc, char** argv) {
  if (!is_show_phase(argc, argv)) run_launcher();
  run_show();
  return 0;
}
