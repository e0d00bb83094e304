// The show's random numbers. One generator serves the whole show: it starts
// at 1 and is never set again, so every run draws the same numbers in the
// same order and the effects repeat exactly.
#include "effects/random.h"

uint32_t random_seed = 1;

int32_t random_number() {
  random_seed = random_seed * 22695477u + 1u;  // unsigned: wraps modulo 2^32
  return static_cast<int32_t>((random_seed >> 16) & 0x7fffu);
}
