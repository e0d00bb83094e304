// PCX encoding and checking.
#include "picture.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>


namespace vemo::kit {

namespace {
// How many of the first `longest` bytes from p equal the first, eight at a
// time where it can.
int run_length(const uint8_t* p, int longest) {
  const uint64_t same = 0x0101010101010101u * p[0];
  int n = 1;
  while (n + 8 <= longest) {
    uint64_t word;
    std::memcpy(&word, p + n, 8);
    if (uint64_t differ = word ^ same) {
      // The first byte that differs, in memory order.
      return n + (std::endian::native == std::endian::little ? std::countr_zero(differ) : std::countl_zero(differ)) / 8;
    }
    n += 8;
  }
  while (n < longest && p[n] == p[0]) ++n;
  return n;
}

void put16(uint8_t* v, size_t at, unsigned x) {
  v[at] = static_cast<uint8_t>(x & 0xFF);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
unsigned get16(std::span<const uint8_t> v, size_t at) { return v[at] | (v[at + 1] << 8); }
}  // namespace

std::vector<uint8_t> encode_pcx(const IndexedImage& picture) {
  if (picture.width != kWidth || picture.height != kHeight) throw Error("a picture must be 320x200");
  // Written first into room for the most a picture can take, two bytes a
  // pixel, kept from call to call: the file is then copied out at its size,
  // without clearing all that room each time.
  thread_local std::array<uint8_t, 128 + 2 * kPixels + 769> room;
  uint8_t* const out = room.data();
  std::memset(out, 0, 128);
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
  uint8_t* o = out + 128;
  for (int y = 0; y < kHeight; ++y) {
    const uint8_t* row = picture.pixels.data() + y * kWidth;
    int x = 0;
    while (x < kWidth) {
      uint8_t v = row[x];
      const int n = x + 1 < kWidth && row[x + 1] == v ? run_length(row + x, std::min(63, kWidth - x)) : 1;
      if (n == 1 && v < 0xC0) {
        *o++ = v;  // a single value below C0h stands for itself
      } else if (n == 2 && v < 0xC0) {
        *o++ = v;
        *o++ = v;
      } else {
        *o++ = static_cast<uint8_t>(0xC0 | n);
        *o++ = v;
      }
      x += n;
    }
  }
  *o++ = 0x0C;
  o = std::copy(picture.palette.begin(), picture.palette.end(), o);
  return std::vector<uint8_t>(out, o);
}

DecodedPcx decode_pcx(std::span<const uint8_t> file) {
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
  // Past the end of the file the loader reads FFh, which is a run code of
  // 63 pixels of FFh: what the file does not reach is all FFh.
  d.picture.pixels.assign(kPixels, 0xFF);
  if (file.size() >= 128 + 769 && file[file.size() - 769] == 0x0C) {
    d.has_palette = true;
    std::copy(file.end() - 768, file.end(), d.picture.palette.begin());
  } else {
    problem("has no 256-colour palette (no 0Ch marker 769 bytes before the end)");
  }
  const uint8_t* const f = file.data();
  const size_t size = file.size();
  size_t end = d.has_palette ? size - 769 : size;
  size_t p = 128;
  bool past = false, rest = false;  // rest: the rest of the picture is past the end
  int crossed_row = -1;
  for (int y = 0; y < kHeight && !rest; ++y) {
    uint8_t* row = d.picture.pixels.data() + y * kWidth;
    int x = 0;
    while (x < kWidth) {
      if (p >= size) {
        // The rest is runs of 63 from here on: the first passes the end of
        // this row unless the row's rest is a whole number of them, and
        // then the first of the next row does (320 is not one).
        past = rest = true;
        if (crossed_row < 0 && (kWidth - x) % 63 != 0) crossed_row = y;
        else if (crossed_row < 0 && y + 1 < kHeight) crossed_row = y + 1;
        break;
      }
      uint8_t b = f[p++];
      if ((b & 0xC0) == 0xC0) {
        int n = b & 0x3F;
        uint8_t v = 0xFF;
        if (p < size) v = f[p++];
        else past = true;
        int in_row = std::min(n, kWidth - x);
        std::memset(row + x, v, static_cast<size_t>(in_row));
        x += in_row;
        if (in_row < n && crossed_row < 0) crossed_row = y;
      } else {
        row[x++] = b;
      }
    }
  }
  if (past) problem("its pixel data ends before the picture does: the rest shows as index 255");
  else if (d.has_palette && p > end) problem("its pixel data runs into the palette");
  if (crossed_row >= 0)
    problem("a run passes the end of row " + std::to_string(crossed_row) +
            ": the show cuts it there, other readers carry it on");
  return d;
}

}  // namespace vemo::kit
