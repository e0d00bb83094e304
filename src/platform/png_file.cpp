/*
 * Encodes an image with libpng into a .part file beside the target, then renames it into place, so
 * the target's name never shows a half-written picture.
 */
#include "platform/png_file.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vemo::platform {

bool write_png_file(const std::string& path, const PngImage& image, std::string* error) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  if (image.palette) {
    png.format = PNG_FORMAT_RGB_COLORMAP;
    png.colormap_entries = 256;
  } else {
    png.format = PNG_FORMAT_RGB;
  }
  const std::string part = path + ".part";
  // A row stride of 0 tells libpng that the rows are packed without padding.
  if (!png_image_write_to_file(&png, part.c_str(), 0, image.pixels, 0, image.palette)) {
    *error = png.message[0] ? png.message : std::strerror(errno);
    png_image_free(&png);
    std::remove(part.c_str());
    return false;
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    // A directory under the target's name, for one, stops the rename.
    std::remove(part.c_str());
    return false;
  }
  return true;
}

}  // namespace vemo::platform
