// The still pictures of the default show, rendered from nothing but code.
#pragma once

#include <string>
#include <vector>

#include "canvas.h"

namespace vemo::showgen {

// Where the lettering's typeface lives (a DejaVu file name is appended).
struct Fonts {
  std::string dir;
  std::string bold() const { return dir + "/DejaVuSans-Bold.ttf"; }
};

// A picture whose palette we lay out ourselves: the indices and the palette
// (already rounded to what the VGA keeps).
struct IndexedPicture {
  std::vector<uint8_t> indices;  // 320 x 200, row-major
  Palette palette;
};

// First intro picture: a striped sun setting behind hills over a grid.
Canvas render_sunset();
// Second intro picture: mirror balls over a checkered plain, ray-traced.
Canvas render_spheres();
// Third intro picture: a voxel landscape flown over at dusk.
Canvas render_landscape();
// The final picture: a planet's rim at sunrise and the closing words.
Canvas render_finale(const Fonts& fonts);

// The title picture, the ground of every text page. Text is drawn on it by
// flipping bit 2 of the palette index, so its palette is made of eight-entry
// ramps from dark (entries 0-3 of the ramp) to bright (4-7): every entry and
// its partner i ^ 4 are far apart in brightness. The picture keeps to the
// dark halves (stars apart), so that text comes out light wherever it lands.
IndexedPicture render_title(const Fonts& fonts);
// The title's palette alone (what the picture is mapped to).
Palette title_palette();

// Ground of the dot field: a ringed planet. The dots show only where the
// picture is index 0 (the black of space) and use entries 64-127 for their
// own colour ramp, so the picture keeps off those entries.
IndexedPicture render_planet();

// The tile scatter's picture: its top left 102x64 corner (the tile that
// jumps about) holds a bouncing checkered ball; index 0 is black, the
// colour of the holes the tile leaves.
IndexedPicture render_ball_room();

}  // namespace vemo::showgen
