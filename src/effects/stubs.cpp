// Placeholders until the effects are built: each returns to the title.
#include "display/backbuffer.h"
#include "effects/effects.h"
#include "effects/random.h"

uint32_t random_seed = 1;
int32_t random_number() {
  random_seed = random_seed * 22695477u + 1u;
  return static_cast<int32_t>((random_seed >> 16) & 0x7fff);
}
void run_dot_field() { show_title(); }
void run_blob_trails() { show_title(); }
void run_tile_scatter() { show_title(); }
