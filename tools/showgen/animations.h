// The animations of the default show, frame by frame.
#pragma once

#include <vector>

#include "canvas.h"

namespace vemo::showgen {

// A shaded torus tumbling over a dusky ground; the last frame leads back
// into the first.
std::vector<Canvas> render_torus_frames(int count);

// A flight down a textured tunnel, looping.
std::vector<Canvas> render_tunnel_frames(int count);

}  // namespace vemo::showgen
