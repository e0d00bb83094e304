// The launcher: the phase a user starts. It writes a batch file that starts
// the music, the show and the music again, runs it through the command
// interpreter and cleans up after it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "display/vga.h"
#include "main/show.h"
#include "platform/file.h"
#include "platform/launcher_files.h"
#include "platform/process.h"

namespace {

using vemo::platform::kBatchFile;
using vemo::platform::kPlayerCopy;

// A batch file that cannot be written ends the launcher before the display
// is touched: the user is still looking at the text screen. A file that was
// created but not written whole is removed again; when it could not even be
// created, whatever stands under its name is not ours and stays.
[[noreturn]] void give_up(const char* what, const char* reason, bool created) {
  if (created) std::remove(kBatchFile);
  std::string message = std::string("Cannot ") + what + " " + kBatchFile + ": " + reason + "\n";
  vemo::platform::console_write(message.c_str());
  vemo::platform::end_process(0);
}

// The batch file is a DOS text file: every line ends in CR LF, and there is
// no end-of-file byte.
void write_batch_file() {
  // A FIFO in its place is refused, not waited on.
  const char* reason = "";
  std::FILE* bat = vemo::platform::open_for_writing(kBatchFile, &reason);
  if (!bat) give_up("create", reason, false);
  const std::string player = kPlayerCopy;
  const std::string lines[] = {
      "@echo off\r\n",
      "copy vemodata.69 " + player + "\r\n",
      player + " vemodata.911\r\n",
      std::string("vemo.exe ") + kShowModeToken + "\r\n",
      player + "\r\n",
  };
  bool written = true;
  for (const std::string& line : lines) written = written && std::fputs(line.c_str(), bat) >= 0;
  int error = errno;
  if (std::fclose(bat) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) give_up("write", std::strerror(error), true);
}

}  // namespace

void run_launcher() {
  write_batch_file();
  enter_graphics_mode();
  // The adapter stays in mode 13h, but the BIOS is told it is in text mode.
  mark_bios_text_mode();
  // What the batch file (the player, the show) made of its run is not
  // looked at: the clean-up and the farewell come all the same.
  vemo::platform::run_batch_file(kBatchFile);
  std::remove(kPlayerCopy);
  std::remove(kBatchFile);
  enter_text_mode();
  vemo::platform::console_write("Tanks for visaing VEMO!\n");
  vemo::platform::end_process(0);
}
