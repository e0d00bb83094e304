// The animations of the default show, frame by frame.
#pragma once

#include <vector>

#include "canvas.h"

namespace vemo::showgen {

// Frame `frame` of `count` of a shaded torus tumbling in a violet glow; the
// last frame leads back into the first.
Canvas render_torus_frame(int frame, int count);

// Frame `frame` of `count` of a flight down a tunnel of glowing panels,
// looping the same way.
Canvas render_tunnel_frame(int frame, int count);

}  // namespace vemo::showgen
