// The show's picture files: 320x200 PCX, 8 bits a pixel in one plane,
// run-length encoded, with the 256-colour palette after a 0Ch marker at the
// end of the file.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "image.h"

namespace vemo::kit {

// Encodes a 320x200 indexed picture. Runs never cross the end of a row,
// so every PCX reader agrees on the picture.
std::vector<uint8_t> encode_pcx(const IndexedImage& picture);

// Decodes a PCX file the way the show's loader does (each row is 320
// pixels, a run that passes the end of a row is cut there, missing data
// reads as index 255) and lists every way the file differs from what the
// loader and other PCX readers expect. problems is empty for a file the kit
// would write.
struct DecodedPcx {
  IndexedImage picture;  // 320x200 when the size is right, else empty
  bool has_palette = false;
  std::vector<std::string> problems;
};
DecodedPcx decode_pcx(std::span<const uint8_t> file);

}  // namespace vemo::kit
