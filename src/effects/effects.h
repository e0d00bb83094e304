// The three real-time effects that the script's marker lines call. Each
// ends with show_title.
#pragma once

void run_dot_field();     // "1111"
void run_blob_trails();   // "2222"
void run_tile_scatter();  // "3333"
