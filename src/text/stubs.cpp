// Placeholders until the text pages are built.
#include "text/glyph.h"
#include "text/pager.h"

uint8_t* GlyphFont[2] = {nullptr, nullptr};
void draw_glyph(int16_t, int16_t, int) {}
uint8_t* ScriptText = nullptr;
uint32_t script_length = 0;
uint16_t script_position = 0;
int effects_enabled = 1;
int16_t show_page() { return 0; }
void run_page_loop() {}
void run_replay() {}
