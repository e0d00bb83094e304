#include "platform/png.h"

#include <cstdint>
#include <vector>

#include "platform/png_file.h"

namespace vemo::platform {

bool write_frame_png(const std::string& path, const Frame& frame, std::string* error) {
  // An indexed PNG keeps the exact palette indices of the frame; text mode
  // shows black.
  const bool text = frame.mode != 0x13;
  std::vector<uint8_t> palette(768, 0);
  if (!text)
    for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>((frame.palette[i] << 2) | (frame.palette[i] >> 4));
  std::vector<uint8_t> black;
  if (text) black.assign(kVisibleBytes, 0);
  return write_png_file(path, {320, 200, text ? black.data() : frame.pixels, palette.data()}, error);
}

}  // namespace vemo::platform
