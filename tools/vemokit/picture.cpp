// PCX encoding and checking.
#include "picture.h"

#include <cstdio>

namespace vemo::kit {

namespace {
void put16(std::vector<uint8_t>& v, size_t at, unsigned x) {
  v[at] = static_cast<uint8_t>(x & 0xFF);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
unsigned get16(const std::vector<uint8_t>& v, size_t at) { return v[at] | (v[at + 1] << 8); }
}  // namespace

std::vector<uint8_t> encode_pcx(const IndexedImage& picture) {
  if (picture.width != kWidth || picture.height != kHeight) throw Error("a picture must be 320x200");
  std::vector<uint8_t> out(128, 0);
  out[0] = 0x0A;  // manufacturer: ZSoft
  out[1] = 5;     // version 5: 256-colour palette at the end
  out[2] = 1;     // run-length encoding
  out[3] = 8;     // bits a pixel
  put16(out, 4, 0);
  put16(out, 6, 0);
  put16(out, 8, kWidth - 1);
  put16(out, 10, kHeight - 1);
  put16(out, 12, 72);  // resolution in dots an inch, which nobody uses
  put16(out, 14, 72);
  out[65] = 1;  // planes
  put16(out, 66, kWidth);  // bytes a line
  put16(out, 68, 1);       // palette type: colour
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* row = picture.pixels.data() + y * kWidth;
    int x = 0;
    while (x < kWidth) {
      uint8_t v = row[x];
      int n = 1;
      while (x + n < kWidth && n < 63 && row[x + n] == v) ++n;
      if (n == 1 && v < 0xC0) {
        out.push_back(v);  // a single value below C0h stands for itself
      } else if (n == 2 && v < 0xC0) {
        out.push_back(v);
        out.push_back(v);
      } else {
        out.push_back(static_cast<uint8_t>(0xC0 | n));
        out.push_back(v);
      }
      x += n;
    }
  }
  out.push_back(0x0C);
  out.insert(out.end(), picture.palette.begin(), picture.palette.end());
  return out;
}

DecodedPcx decode_pcx(const std::vector<uint8_t>& file) {
  DecodedPcx d;
  auto problem = [&](std::string s) { d.problems.push_back(std::move(s)); };
  if (file.size() < 128) {
    problem("too short for a PCX header (" + std::to_string(file.size()) + " bytes)");
    return d;
  }
  unsigned width = (get16(file, 8) - get16(file, 4) + 1) & 0xFFFF;
  unsigned height = (get16(file, 10) - get16(file, 6) + 1) & 0xFFFF;
  if (width != 320 || height != 200) {
    problem("is " + std::to_string(width) + "x" + std::to_string(height) +
            ", not 320x200: the show refuses it");
    return d;
  }
  if (file[0] != 0x0A) problem("not a PCX file (first byte is not 0Ah)");
  if (file[2] != 1) problem("not run-length encoded: the show decodes it as if it were");
  if (file[3] != 8 || file[65] != 1) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "has %d bits a pixel in %d planes, not 8 in 1", file[3], file[65]);
    problem(buf);
  }
  if (get16(file, 66) != 320)
    problem("has " + std::to_string(get16(file, 66)) + " bytes a line, not 320: other readers disagree with the show");
  if (get16(file, 4) != 0 || get16(file, 6) != 0)
    problem("its window does not start at 0,0: the show draws it from the top left all the same");
  d.picture.width = kWidth;
  d.picture.height = kHeight;
  d.picture.pixels.assign(kPixels, 0);
  if (file.size() >= 128 + 769 && file[file.size() - 769] == 0x0C) {
    d.has_palette = true;
    std::copy(file.end() - 768, file.end(), d.picture.palette.begin());
  } else {
    problem("has no 256-colour palette (no 0Ch marker 769 bytes before the end)");
  }
  size_t end = d.has_palette ? file.size() - 769 : file.size();
  size_t p = 128;
  // Past the end of the file the loader reads FFh, which is a run code of
  // 63 pixels of FFh.
  auto next = [&](bool& past) -> uint8_t {
    if (p < file.size()) return file[p++];
    past = true;
    return 0xFF;
  };
  bool past = false, crossed = false;
  int crossed_row = -1;
  for (int y = 0; y < kHeight; ++y) {
    int x = 0;
    while (x < kWidth) {
      uint8_t b = next(past);
      if ((b & 0xC0) == 0xC0) {
        int n = b & 0x3F;
        uint8_t v = next(past);
        for (int i = 0; i < n; ++i) {
          if (x < kWidth)
            d.picture.pixels[y * kWidth + x++] = v;
          else if (!crossed)
            crossed = true, crossed_row = y;
        }
      } else {
        d.picture.pixels[y * kWidth + x++] = b;
      }
    }
  }
  if (past) problem("its pixel data ends before the picture does: the rest shows as index 255");
  else if (d.has_palette && p > end) problem("its pixel data runs into the palette");
  if (crossed)
    problem("a run passes the end of row " + std::to_string(crossed_row) +
            ": the show cuts it there, other readers carry it on");
  return d;
}

}  // namespace vemo::kit
