// Program control: the entry, the launcher and the show frame.
#pragma once

// The nine letters that choose the show phase.
constexpr const char* kShowModeToken = "sisuvoima";

int vemo_main(int argc, char** argv);
[[noreturn]] void run_launcher();
void run_show();
void run_intro();
