// The rotating dot field.
//
// All trigonometry is done once per run into two tables; a frame is table
// look-ups, four 32-bit products and arithmetic shifts per dot. Each dot
// circles a vertical axis (OrbitTable gives its horizontal displacement at
// its orbit angle), its point is then turned about the screen centre by its
// own spin, and it is drawn only on a pixel of value 0, so it passes behind
// every part of the picture that is not palette index 0.
#include "effects/dot_field.h"

#include <cmath>
#include <cstdio>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "effects/random.h"
#include "effects/real.h"
#include "formats/datafile.h"
#include "formats/pcx.h"

Dot DotField[kDotCount];
int16_t OrbitTable[kOrbitRows][kAngleSteps];
int16_t SineTable[kAngleSteps];

namespace {

constexpr double kColumnStep = 0.02454369260617026;  // pi/128 as a double
constexpr double kWaveStep = 0.062209755516629564;   // 2 pi/101 as a double

// The radius of row r: rows 0 and 1 are both 50, then 51 up to 149.
int radius_of_row(int r) { return r == 0 ? 50 : r + 49; }

// The pattern changes come right after these steps.
struct PatternChange {
  int after_step;
  int pattern;
};
constexpr PatternChange kPatternChanges[] = {{384, 1}, {768, 2}, {1152, 3}};

}  // namespace

std::array<float, kAngleSteps> dot_column_angles() {
  std::array<float, kAngleSteps> a{};
  float angle = 0.0f;
  for (int k = 0; k < kAngleSteps; ++k) {
    a[k] = angle;
    // The rounding after every addition accumulates: a_64 lies about 9e-7
    // below pi/2, and the tables depend on it.
    angle = add_single(angle, kColumnStep);
  }
  return a;
}

void build_dot_tables() {
  const std::array<float, kAngleSteps> a = dot_column_angles();
  for (int k = 0; k < kAngleSteps; ++k) {
    const float s = static_cast<float>(std::sin(static_cast<double>(a[k])));
    for (int r = 0; r < kOrbitRows; ++r) {
      const float p = static_cast<float>(static_cast<double>(radius_of_row(r)) * static_cast<double>(s));
      OrbitTable[r][k] = static_cast<int16_t>(p);  // truncates toward zero
    }
  }
  // The sine table keeps the double-precision sine, so its peaks are 255,
  // not 256: a_64 is just below pi/2.
  for (int k = 0; k < kAngleSteps; ++k)
    SineTable[k] = static_cast<int16_t>(256.0 * std::sin(static_cast<double>(a[k])));
}

void init_dot_pattern(int n) {
  float wave = 0.0f;  // the wave angle of patterns 0 and 1, one step a dot
  for (int i = 0; i < kDotCount; ++i) {
    Dot& d = DotField[i];
    d.height = static_cast<int16_t>(i);
    switch (n) {
      case 0:
      case 1: {
        const double s = std::sin(static_cast<double>(wave));
        d.radius_row = static_cast<uint16_t>(static_cast<int32_t>(50.0 + 50.0 * s));
        if (n == 0) {
          d.orbit_angle = static_cast<uint8_t>(101 * i / 200);
          d.spin = 0;
        } else {
          d.orbit_angle = static_cast<uint8_t>(static_cast<int32_t>(128.0 + 128.0 * s));
          d.spin = d.orbit_angle;
        }
        wave = add_single(wave, kWaveStep);
        break;
      }
      case 2: {
        const int32_t r1 = random_number();
        const int32_t r2 = random_number();
        d.orbit_angle = static_cast<uint8_t>(r1 * 256 / 32768);
        d.radius_row = static_cast<uint16_t>(r2 * 101 / 32768);
        d.spin = d.orbit_angle;
        break;
      }
      default: {
        const int32_t r = random_number();
        d.orbit_angle = static_cast<uint8_t>(i);
        d.radius_row = static_cast<uint16_t>(r * 101 / 32768);
        d.spin = static_cast<uint8_t>(d.radius_row);
        break;
      }
    }
  }
}

void step_dot_field() {
  for (Dot& d : DotField) {
    // The erase is unconditional: a dot that drew nothing clears pixel
    // (0, 0), which shares offset 0 with "nothing".
    Screen[d.last_offset] = 0;

    const int32_t x0 = OrbitTable[d.radius_row][d.orbit_angle];
    const int32_t y0 = d.height - 100;
    const int32_t s = SineTable[d.spin];
    const int32_t c = SineTable[static_cast<uint8_t>(d.spin + 64)];
    // >> 8 on a negative value is an arithmetic shift (rounds toward minus
    // infinity): dot 0 at the first step lands on row 0, not row 1.
    const int32_t x = ((c * x0 - s * y0) >> 8) + 160;
    const int32_t y = ((s * x0 + c * y0) >> 8) + 100;

    if (x >= 0 && x < kScreenWidth && y >= 0 && y < kScreenHeight &&
        get_pixel(static_cast<int16_t>(x), static_cast<int16_t>(y)) == 0) {
      // Row 14 has radius 63: the colour climbs the ramp 64-127 and back as
      // the dot goes round.
      const uint8_t colour = static_cast<uint8_t>(kDotColourBase + OrbitTable[14][d.orbit_angle / 2]);
      put_pixel(static_cast<int16_t>(x), static_cast<int16_t>(y), colour);
      d.last_offset = static_cast<uint16_t>(y * kScreenWidth + x);
    } else {
      d.last_offset = 0;
    }
    ++d.orbit_angle;
    ++d.spin;
  }
}

void run_dot_field() {
  std::FILE* f = open_data_file("vemodata.005");
  show_picture(f);
  std::fclose(f);

  // The offsets belong to this run: cleared here, not at pattern changes,
  // so the first step of a new pattern erases the old pattern's pixels.
  for (Dot& d : DotField) d.last_offset = 0;
  build_dot_tables();
  init_dot_pattern(0);

  // Entries 64-127: from dark blue (0, 0, 32) to white.
  dac_write_index(kDotColourBase);
  for (int i = 0; i < 64; ++i) {
    dac_write_data(static_cast<uint8_t>(i));
    dac_write_data(static_cast<uint8_t>(i));
    dac_write_data(static_cast<uint8_t>(i / 2 + 32));
  }

  for (int step = 1; step <= kDotFieldSteps; ++step) {
    wait_retrace();
    step_dot_field();
    for (const PatternChange& change : kPatternChanges)
      if (step == change.after_step) init_dot_pattern(change.pattern);
  }

  show_title();
}
