// Helpers the kit's tests share: pictures made up for a test, and running
// the independent readers (Pillow, ffmpeg) on what the kit writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace vemo::kit::test {

// A 320x200 true-colour picture: smooth gradients with a few hard edges,
// the kind of picture the show carries.
RgbaImage gradient_picture(int variant);

// An indexed 320x200 picture whose palette entry i is 6-bit exact.
IndexedImage indexed_picture(int variant);

// Runs a shell command and returns its standard output; fails the test
// when it exits with another status than 0.
std::string run_command(const std::string& command);

}  // namespace vemo::kit::test
