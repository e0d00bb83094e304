// The title picture: the back buffer it is loaded into, and the block
// dissolve that brings it onto the screen. The intro ends with it, and so do
// the replay and each of the three effects.
#pragma once

#include <cstdint>

// 64000 bytes laid out like the visible part of Screen; only the title
// picture is ever loaded into it. Allocated by the show frame.
extern uint8_t* BackBuffer;
// 1000 records (column 0-39, row 0-24) of 8x8 blocks in dissolve order.
// Allocated and filled by the show frame.
extern uint8_t* BlockOrder;

constexpr int kBackBufferBytes = 64000;
constexpr int kBlockOrderBytes = 2000;

// Copies the w x h rectangle at (x, y) from BackBuffer to the same place on
// Screen.
void copy_block(int16_t x, int16_t y, int16_t w, int16_t h);

// Copies the 1000 blocks named in BlockOrder to Screen, ten per retrace.
void dissolve_to_screen();

// Loads "vemodata.112" into BackBuffer and dissolves it onto Screen.
void show_title();
