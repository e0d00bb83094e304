// The window: the show as a VGA monitor showed it.
//
// The newest frame is expanded through its palette (6-bit DAC values to
// 8-bit) into a 320x200 texture, enlarged by the largest whole factor that
// covers the window with nearest-neighbour sampling, then fitted to the
// window's picture area with linear filtering. Every VGA pixel stays sharp,
// and the 1.2 vertical stretch of a 4:3 monitor comes out even.
#pragma once

#include <memory>
#include <string>

#include "platform/sink.h"

namespace vemo::platform {

struct WindowOptions {
  int scale = 3;              // window size: 320 x 240 times this (4:3)
  bool fullscreen = false;
  bool square_pixels = false; // 320 x 200 with square pixels instead of 4:3
  std::string screenshot_dir = ".";  // where F12 writes its PNG files
};

// Opens the window, or returns null (with the reason in *error) when no
// display can be opened.
std::unique_ptr<FrameSink> open_window_sink(const WindowOptions& options, std::string* error);

// Why no window can be shown on a screen ("no display (...)"), or "" when
// one can: the environment names a display and SDL can open it with a
// driver that draws on a screen.
std::string no_display_reason();

}  // namespace vemo::platform
