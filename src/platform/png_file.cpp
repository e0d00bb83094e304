#include "platform/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vemo::platform {
namespace {

// Writes the bytes to a new file beside path (an unguessable name, created
// exclusively, never through a link), which then takes path's name. The
// reason in *error when it cannot: the system's own words.
bool write_beside(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string side;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    side = path + ".part-";
    for (unsigned char r : random) side += kLetters[r % (sizeof kLetters - 1)];
    fd = open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int saved = done == bytes.size() ? 0 : errno;
  if (close(fd) != 0 && saved == 0) saved = errno;
  if (saved == 0 && std::rename(side.c_str(), path.c_str()) != 0) saved = errno;
  if (saved != 0) {
    *error = std::strerror(saved);
    unlink(side.c_str());
    return false;
  }
  return true;
}

}  // namespace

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
  // Made in memory and written out here, so that a write that fails says
  // why (a full disk, say) in the system's words.
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(png, size, 0, image.pixels, 0, image.palette)) {
    *error = png.message[0] ? png.message : "cannot make the PNG";
    png_image_free(&png);
    return false;
  }
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels, 0, image.palette)) {
    *error = png.message[0] ? png.message : "cannot make the PNG";
    png_image_free(&png);
    return false;
  }
  bytes.resize(size);
  return write_beside(path, bytes, error);
}

}  // namespace vemo::platform
