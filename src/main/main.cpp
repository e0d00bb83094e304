/*
 * Enters the platform run first, then exits with vemo_main's result.
 */
#include "main/show.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  vemo::platform::enter_run(argc, argv);
  return vemo_main(argc, argv);
}
