// Placeholders until the dissolve is built.
#include "display/backbuffer.h"

uint8_t* BackBuffer = nullptr;
uint8_t* BlockOrder = nullptr;
void copy_block(int16_t, int16_t, int16_t, int16_t) {}
void dissolve_to_screen() {}
void show_title() {}
