// The entry point of vemo-window.so.
#include "platform/window_module.h"

extern "C" __attribute__((visibility("default"))) const vemo::platform::WindowModule* vemo_window_module() {
  // The table is a function-local static, so the returned pointer stays valid as long as the
  // library is loaded.
  static const vemo::platform::WindowModule module{vemo::platform::no_display_reason,
                                                   vemo::platform::open_window_sink};
  return &module;
}
