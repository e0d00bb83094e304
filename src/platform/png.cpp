#include "platform/png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vemo::platform {

bool write_frame_png(const std::string& path, const Frame& frame, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::remove(path.c_str());
    *error = "PNG encoding failed";
    return false;
  }
  png_init_io(png, f);
  // An indexed PNG keeps the exact palette indices of the frame.
  png_set_IHDR(png, info, 320, 200, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  for (int i = 0; i < 256; ++i) {
    auto widen = [](uint8_t v) { return static_cast<png_byte>((v << 2) | (v >> 4)); };
    bool text = frame.mode != 0x13;
    palette[i].red = text ? 0 : widen(frame.palette[i * 3]);
    palette[i].green = text ? 0 : widen(frame.palette[i * 3 + 1]);
    palette[i].blue = text ? 0 : widen(frame.palette[i * 3 + 2]);
  }
  png_set_PLTE(png, info, palette, 256);
  png_write_info(png, info);
  std::vector<png_byte> black(320, 0);
  for (int y = 0; y < 200; ++y) {
    const png_byte* row = frame.mode == 0x13 ? frame.pixels + y * 320 : black.data();
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  bool ok = std::fclose(f) == 0;
  if (!ok) *error = std::strerror(errno);
  return ok;
}

}  // namespace vemo::platform
