/*
 * Passes the command line to vemo_main; only the show phase returns here.
 */
#include "main/show.h"

int main(int argc, char** argv) { return vemo_main(argc, argv); }
