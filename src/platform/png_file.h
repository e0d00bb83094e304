// Writing PNG files, for the host's snapshots and the tools alike: one
// writer on libpng's simplified API.
#pragma once

#include <cstdint>
#include <string>

namespace vemo::platform {

// An image to write: width x height pixels, row after row. With a palette
// (256 entries of red, green and blue, 8 bits each) every pixel is one
// byte, an index, and the file is a palette PNG that keeps the indices as
// they are; without, every pixel is three bytes of red, green and blue.
struct PngImage {
  int width = 0;
  int height = 0;
  const uint8_t* pixels = nullptr;
  const uint8_t* palette = nullptr;
};

// Writes the image to `path` whole or not at all: it goes to a file beside
// it first, which takes the name only once it is complete. Returns false
// with the reason in *error when it cannot be written.
bool write_png_file(const std::string& path, const PngImage& image, std::string* error);

}  // namespace vemo::platform
