// Colour quantisation to at most 256 colours with libimagequant, with the
// palette precision of the VGA DAC (6 bits a component).
#pragma once

#include <bitset>
#include <functional>
#include <optional>
#include <vector>

#include "image.h"

namespace vemo::kit {

struct QuantiseOptions {
  float dither = 1.0f;        // 0 (none) to 1 (full Floyd-Steinberg)
  std::bitset<256> keep;      // entries left black and never used
  std::bitset<256> fixed;     // entries whose colour is given ...
  Palette fixed_palette{};    // ... here (8-bit components)
  // Told the frames done as the frames of an animation are quantised.
  std::function<void(size_t done, size_t total)> steps;
};

// Parses "N", "A-B" or a comma-separated list of them ("0,64-127").
std::bitset<256> parse_entries(const std::string& text);

// One picture quantised to its own palette. The result is an indexed image
// of the same size whose palette holds DAC-exact colours (widened 6-bit
// values), black in every entry it does not use.
IndexedImage quantise(const RgbaImage& image, const QuantiseOptions& options);

// For a title picture: the picture is quantised into the entries whose
// bit 2 is clear, and each entry i | 4 gets a colour in strong contrast to
// entry i (a light one over a dark colour, a dark one over a light), so
// that text drawn by flipping bit 2 can be read everywhere on it.
IndexedImage quantise_for_text(const RgbaImage& image, QuantiseOptions options);

// How light a colour of an 8-bit palette looks, 0-255.
int luma(const Palette& p8, int entry);

// Frames quantised each to its own palette, whose entries are then put in
// the order that keeps each colour at the index it had in the frame
// before, so that a colour that stays needs no palette change and its
// pixels no delta.
std::vector<IndexedImage> quantise_each(const std::vector<RgbaImage>& frames, const QuantiseOptions& options);

// Frames quantised together to one shared palette.
std::vector<IndexedImage> quantise_shared(const std::vector<RgbaImage>& frames,
                                          const QuantiseOptions& options);

}  // namespace vemo::kit
