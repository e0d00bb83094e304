// The show's random numbers: one generator, seeded with 1, never reset.
#pragma once

#include <cstdint>

// seed := seed * 22695477 + 1 (mod 2^32); returns (seed >> 16) & 7FFFh.
int32_t random_number();

// The generator's state, for tests.
extern uint32_t random_seed;
