// The parts of a show that a run can start at (vemo-play --from): a
// retrace, a time, or a part found in the show's own course -- the intro's
// animations, the title, each page, each effect, the finale. A part is told
// to the show's processes as a start point in the device (see StartPoint):
// a retrace, or a number of waits for a retrace after an open of a data
// file. The pages and effects come from the page script as the page loop
// walks it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/device.h"

namespace vemo::platform {

struct ShowPart {
  std::string text;     // as given, e.g. "page:3"
  uint64_t tick = 0;    // a retrace or a time: the retrace
  std::string kind;     // "page", "effect", "animation", "title", "finale"
  std::string which;    // "dots", "347", ...
  int number = 1;       // the page's number, or which run of the effect or animation
};

// Reads PART as --from takes it: "page:N", "effect:dots|blobs|tiles|replay[:N]",
// "animation:666|347[:N]", "title", "finale", "tick:T", or a time as M:SS[.S]
// or SECONDSs. False (with a one-line reason) when it is none of them.
bool parse_show_part(const std::string& text, ShowPart* part, std::string* error);

// The start point of the part in the show directory's script. False, with
// a one-line reason, when the show has no such part.
bool find_start_point(const std::string& show_dir, const ShowPart& part, StartPoint* point, std::string* error);

}  // namespace vemo::platform
