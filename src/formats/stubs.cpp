// Placeholders until the loaders are built; the owner of each replaces it.
#include "formats/pcx.h"

void show_picture(std::FILE*) {}
void load_picture(std::FILE*) {}
