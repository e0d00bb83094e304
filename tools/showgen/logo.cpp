/*
 * Turns a line of text into a coverage field and paints that field as bevelled metal. FreeType
 * renders the glyphs one by one, and they are placed only once the width of the whole line is
 * known. The drawing step blurs the field into a height map whose slopes tilt the surface, and
 * uses the sharp field as the mask for the metal. The tilt and the height on the letter together
 * pick a colour from the environment function.
 */
#include "logo.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdexcept>
#include <vector>

namespace vemo::showgen {

Field text_mask(const std::string& font_path, const std::string& text, int pixel_size, int centre_x,
                int baseline, int tracking, int width, int height) {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&lib) != 0) throw std::runtime_error("cannot start FreeType");
  if (FT_New_Face(lib, font_path.c_str(), 0, &face) != 0) {
    FT_Done_FreeType(lib);
    throw std::runtime_error(font_path + ": cannot load font");
  }
  FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixel_size));

  // First pass measures the advance so that the line can be centred.
  struct Placed {
    std::vector<unsigned char> bits;
    int w, h, left, top, pen;
  };
  std::vector<Placed> glyphs;
  int pen = 0;
  FT_UInt previous = 0;
  for (unsigned char ch : text) {
    FT_UInt index = FT_Get_Char_Index(face, ch);
    if (previous && index && FT_HAS_KERNING(face)) {
      FT_Vector k;
      FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &k);
      // FreeType gives kerning and advances in 1/64 pixel, so the shift leaves whole pixels: 128
      // becomes 2.
      pen += int(k.x >> 6);
    }
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER) != 0) continue;
    FT_GlyphSlot g = face->glyph;
    Placed p{{}, int(g->bitmap.width), int(g->bitmap.rows), g->bitmap_left, g->bitmap_top, pen};
    // The next load reuses the glyph slot, so the pixels are copied out now. Rows of the bitmap
    // lie pitch bytes apart, which can be more than its width.
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) p.bits.push_back(g->bitmap.buffer[y * g->bitmap.pitch + x]);
    glyphs.push_back(std::move(p));
    pen += int(g->advance.x >> 6) + tracking;
    previous = index;
  }
  // The last letter needs no spacing after it: four letters at tracking 4 keep 12 pixels of it,
  // not 16.
  pen -= tracking;
  FT_Done_Face(face);
  FT_Done_FreeType(lib);

  Field mask(width, height);
  const int origin = centre_x - pen / 2;
  for (const Placed& p : glyphs)
    for (int y = 0; y < p.h; ++y)
      for (int x = 0; x < p.w; ++x) {
        int sx = origin + p.pen + p.left + x, sy = baseline - p.top + y;
        if (sx < 0 || sy < 0 || sx >= width || sy >= height) continue;
        float v = p.bits[size_t(y) * p.w + x] / 255.0f;
        // Kerned glyph boxes can overlap, and taking the larger value keeps an empty corner from
        // erasing its neighbour.
        mask.at(sx, sy) = std::max(mask.at(sx, sy), v);
      }
  return mask;
}

Rgb chrome_environment(double up) {
  if (up > 0) {
    // Sky: pale at the horizon, deep blue overhead.
    return mix(rgb8(250, 250, 255), rgb8(40, 90, 220), float(std::pow(up, 0.6)));
  }
  // Ground: a hot line at the horizon falling to dark brown.
  float t = float(std::pow(-up, 0.5));
  return mix(rgb8(255, 170, 60), rgb8(40, 16, 8), t);
}

void draw_chrome(Canvas& canvas, const Field& mask, int bevel, const Environment& env, Rgb rim) {
  Field h = mask;
  for (int i = 0; i < 3; ++i) h.box_blur(std::max(1, bevel / 2));
  Field outline = mask;
  outline.box_blur(2);
  const Vec3 light = normalize({-0.5, -0.7, 0.6});
  // The horizon of the reflection runs across the letters a little above
  // their middle: the top of every letter sees sky, the foot sees ground.
  int top = canvas.height(), bottom = 0;
  for (int y = 0; y < canvas.height(); ++y)
    for (int x = 0; x < canvas.width(); ++x)
      if (mask.at(x, y) > 0.5f) {
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  // A mask with no pixel above half leaves bottom less than top; the floor of 1 keeps the division
  // below valid.
  const double span = std::max(1, bottom - top);
  for (int y = 0; y < canvas.height(); ++y)
    for (int x = 0; x < canvas.width(); ++x) {
      float o = std::min(1.0f, outline.at(x, y) * 3.0f);
      if (o > 0) canvas.blend(x, y, rim, o * 0.9f);
      float a = mask.at(x, y);
      if (a <= 0) continue;
      // Slopes of the height field give the surface normal (y grows down).
      double dx = (h.get(x + 1, y) - h.get(x - 1, y)) * 0.5 * bevel * 1.6;
      double dy = (h.get(x, y + 1) - h.get(x, y - 1)) * 0.5 * bevel * 1.6;
      Vec3 n = normalize({-dx, -dy, 1});
      // Flat metal runs from 0.85 at the top to -1.05 at the foot, crossing the horizon about 45%
      // of the way down. On an upper bevel n.y is negative, which raises the value towards the
      // sky.
      double up = 0.85 - 1.9 * (y - top) / span - n.y * 1.3;
      Rgb c = env(std::max(-1.0, std::min(1.0, up)));
      // Negative products are cut to 0 first, since an even power would light up slopes that face
      // away.
      float specular = float(std::pow(std::max(0.0, dot(n, light)), 24.0));
      c = c + Rgb{1, 1, 1} * (specular * 0.8f);
      canvas.blend(x, y, c, a);
    }
}

}  // namespace vemo::showgen
