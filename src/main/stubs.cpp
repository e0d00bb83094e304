// Placeholders until program control is built.
#include "main/show.h"

#include <cstdlib>

int vemo_main(int, char**) { return 0; }
void run_launcher() { std::exit(0); }
void run_show() {}
void run_intro() {}
