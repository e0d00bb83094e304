// Lettering for the pictures: text rasterised with FreeType into a coverage
// field, and the shaded "chrome" look of early-nineties logos made from it.
#pragma once

#include <functional>
#include <string>

#include "canvas.h"

namespace vemo::showgen {

// Coverage (0..1) of text set in the font file at the given pixel size,
// centred on x = centre_x with its baseline at y = baseline. Extra spacing
// is added between letters (tracking, in pixels). Throws
// std::runtime_error when the font cannot be loaded.
Field text_mask(const std::string& font_path, const std::string& text, int pixel_size, int centre_x,
                int baseline, int tracking = 0, int width = kWidth, int height = kHeight);

// An environment seen in a reflection, by the reflected direction's
// vertical component (-1 down .. 1 up).
using Environment = std::function<Rgb(double up)>;

// The classic chrome environment: a bright sky over a sharp horizon and a
// dark, warm ground.
Rgb chrome_environment(double up);

// Draws the lettering as bevelled metal: the coverage is blurred into a
// height field whose slopes pick the reflection from env, with a highlight
// from the upper left and a dark rim so the letters stand off any ground.
void draw_chrome(Canvas& canvas, const Field& mask, int bevel, const Environment& env,
                 Rgb rim = {0.02f, 0.02f, 0.05f});

}  // namespace vemo::showgen
