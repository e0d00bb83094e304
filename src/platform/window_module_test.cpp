/*
 * Drives the module loader through directories that lack the module or hold a broken one, then
 * through one that has it, and reads the process's own memory map to tell when SDL arrives.
 */
#include "platform/window_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vemo::platform {
namespace {

namespace fs = std::filesystem;

// Mapped libraries are listed there by path; an unreadable file gives empty text and so false.
bool sdl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libSDL2") != std::string::npos;
}

// One test, in order: a loaded module stays loaded for the process.
TEST(WindowModule, IsFoundInTheFirstDirectoryThatHasItAndBringsSdlOnlyThen) {
  fs::path tmp = fs::temp_directory_path() / ("vemo-window-module-" + std::to_string(getpid()));
  fs::create_directories(tmp / "empty");
  fs::create_directories(tmp / "broken");
  std::ofstream(tmp / "broken" / kWindowModuleFile) << "not a shared object\n";

  std::string error;
  EXPECT_EQ(load_window_module({(tmp / "empty").string()}, &error), nullptr);
  EXPECT_NE(error.find(kWindowModuleFile), std::string::npos) << error;
  EXPECT_NE(error.find((tmp / "empty").string()), std::string::npos) << error;

  error.clear();
  EXPECT_EQ(load_window_module({(tmp / "empty").string(), (tmp / "broken").string()}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(sdl_mapped());

  error.clear();
  // The module's directory stands second, so a miss in the first must not end the search.
  const WindowModule* module =
      load_window_module({(tmp / "empty").string(), VEMO_WINDOW_MODULE_DIR, (tmp / "broken").string()}, &error);
  ASSERT_NE(module, nullptr) << error;
  EXPECT_TRUE(sdl_mapped());
  // This directory holds no module, so only the pointer kept from the earlier load can match.
  EXPECT_EQ(load_window_module({(tmp / "empty").string()}, &error), module);

  // The module answers as the window sink does.
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  // Either variable alone names a display, so both must go before the reason is asked for.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(module->no_display_reason(), "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace vemo::platform
