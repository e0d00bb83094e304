// Real arithmetic of the effects.
//
// The dot field's tables and the blob trails' paths depend on the exact
// rounding of every step: angles are single-precision numbers rounded after
// each addition, the sums and products around them are formed in double
// precision, and every conversion to an integer truncates. That only holds
// if the compiler neither keeps intermediates in extended precision (x87)
// nor fuses a product and a sum into one rounding (FMA), whatever the
// optimisation level. The effects are built with -ffp-contract=off; these
// checks stop a build that would change the rounding in other ways.
#pragma once

#include <cfloat>

static_assert(FLT_EVAL_METHOD == 0,
              "the effects need float and double evaluated in their own precision (no x87 extended precision)");
#if defined(__FAST_MATH__)
#error "the effects must not be built with -ffast-math: their paths depend on exact IEEE rounding"
#endif

// a + b formed in double precision, then rounded to single precision.
inline float add_single(float a, double b) { return static_cast<float>(static_cast<double>(a) + b); }
