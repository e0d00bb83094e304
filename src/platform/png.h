// PNG files of frames: snapshots and screenshots.
#pragma once

#include <string>

#include "platform/device.h"

namespace vemo::platform {

// Writes the frame as a 320x200 PNG: through its palette (6-bit values
// widened to 8 bits) in mode 13h, black in text mode. Returns false with
// the reason in *error when the file cannot be written.
bool write_frame_png(const std::string& path, const Frame& frame, std::string* error);

}  // namespace vemo::platform
