// The page script, the pager and the page loop.
#pragma once

#include <cstdint>

constexpr int kScriptBytes = 20480;

// The page script, lines ended by CR LF. Allocated and loaded by the show
// frame, which also sets script_length to the number of bytes read.
extern uint8_t* ScriptText;
extern uint32_t script_length;
// Where the next page begins.
extern uint16_t script_position;
// The pager runs marker actions only while this is non-zero.
extern int effects_enabled;

// What the markers "1111", "2222", "3333" and "4444" run, in that order:
// run_dot_field, run_blob_trails, run_tile_scatter, run_replay. Tests put
// their own actions here to watch the pager call them.
extern void (*marker_actions[4])();

// One page: 1 when a page was drawn, 0 at the end marker.
int16_t show_page();
// Show, hold and erase every page until the end marker.
void run_page_loop();
// The "4444" action: the animation once more, then the title.
void run_replay();
