// The rotating dot field: 200 dots circling vertical axes, seen from the
// side and turned about the screen centre, drawn only on pixels of palette
// index 0. Started by the "1111" marker.
#pragma once

#include <array>
#include <cstdint>

constexpr int kDotCount = 200;
constexpr int kOrbitRows = 101;     // radius rows 0-100
constexpr int kAngleSteps = 256;    // one turn of every dot angle
constexpr int kDotFieldSteps = 1664;
constexpr uint8_t kDotColourBase = 64;  // the ramp in palette entries 64-127

struct Dot {
  uint8_t orbit_angle;   // place on its circle; wraps
  int16_t height;        // vertical coordinate before the turn
  uint16_t radius_row;   // row of OrbitTable, 0-100
  uint8_t spin;          // turn in the screen plane; wraps
  uint16_t last_offset;  // Screen offset drawn in the last step, 0 for none
};

extern Dot DotField[kDotCount];
// [r][k]: horizontal displacement at column angle a_k on a circle of radius
// 50 (r = 0) or r + 49.
extern int16_t OrbitTable[kOrbitRows][kAngleSteps];
// 256 x sin(a_k), truncated.
extern int16_t SineTable[kAngleSteps];

// The column angles a_0..a_255 that both tables use: a_0 = 0, and each next
// one is the last plus pi/128, rounded to single precision.
std::array<float, kAngleSteps> dot_column_angles();

void build_dot_tables();
// Sets orbit_angle, height, radius_row and spin of every dot to pattern n
// (0-3); last_offset is left alone. Patterns 2 and 3 draw random numbers.
void init_dot_pattern(int n);
// One frame: each dot in turn erases its last pixel, is placed, drawn if
// its pixel is free, and advances its two angles.
void step_dot_field();
