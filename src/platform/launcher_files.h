// The files the launcher writes into the show directory for the length of a
// run: the batch file it runs, and the copy of the music player that the
// batch file makes. The launcher removes them when the batch file is over;
// the host removes those that a run cut short left behind.
#pragma once

namespace vemo::platform {

constexpr const char* kBatchFile = "vemoooh!.bat";
constexpr const char* kPlayerCopy = "vemomuz.exe";
constexpr const char* kLauncherFiles[] = {kBatchFile, kPlayerCopy};

}  // namespace vemo::platform
