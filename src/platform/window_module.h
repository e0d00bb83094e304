// The window as a loadable module: vemo-window.so holds the window sink and
// SDL, so that a run without a window never loads SDL. vemo-play loads it
// only when it is about to open a window.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_sink.h"

namespace vemo::platform {

// Why there is no display to open a window on, as far as the environment
// tells without opening one: "" when one is named.
inline std::string no_display_named() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(w && *w)) return "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return "";
}

// What the module offers: the functions of window_sink.h.
struct WindowModule {
  std::string (*no_display_reason)();
  std::unique_ptr<FrameSink> (*open_window_sink)(const WindowOptions& options, std::string* error);
};

inline constexpr const char* kWindowModuleFile = "vemo-window.so";
inline constexpr const char* kWindowModuleEntry = "vemo_window_module";

// Loads vemo-window.so from the first of these directories that has it
// (once; later calls return the same module), or returns null with the
// reason in *error.
const WindowModule* load_window_module(const std::vector<std::string>& dirs, std::string* error);

}  // namespace vemo::platform

// The module's one entry point.
extern "C" const vemo::platform::WindowModule* vemo_window_module();
