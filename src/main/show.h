// Program control: the entry, the launcher and the show frame.
#pragma once

#include <cstddef>

// The nine letters that choose the show phase.
constexpr const char* kShowModeToken = "sisuvoima";

// The entry: the show phase when the first argument is the token, the
// launcher otherwise. Returns only after the show phase.
int vemo_main(int argc, char** argv);
// True when the first argument after the program's path is the token.
bool is_show_phase(int argc, char** argv);

// Writes and runs vemoooh!.bat, cleans up, says goodbye; ends with status 0.
[[noreturn]] void run_launcher();
// Start-up, intro, page loop and finale; returns with the final picture
// on the screen in mode 13h.
void run_show();
// The three picture/animation pairs, then the title dissolve.
void run_intro();

// Where the show's buffers come from: zeroed heap blocks, unless a test
// puts another allocator in place (null restores the normal one).
using ShowAllocator = void* (*)(std::size_t bytes);
void set_show_allocator(ShowAllocator allocate);
