// The 24x24 glyph font, drawn by exclusive-or.
#pragma once

#include <cstdint>

constexpr int kGlyphRecordBytes = 578;
constexpr int kGlyphsPerHalf = 112;
constexpr int kFontHalfBytes = kGlyphRecordBytes * kGlyphsPerHalf;  // 64736

// Two halves of 64736 bytes: codes 32-143 in the first, 144-255 in the
// second. Allocated and loaded by the show frame.
extern uint8_t* GlyphFont[2];

// Flips bit 2 of every Screen pixel under an inked pixel of the glyph for
// the low byte of code, top-left at (x, y). No clipping.
void draw_glyph(int16_t x, int16_t y, int code);
