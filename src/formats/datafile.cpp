/*
 * Opens data files so that callers need no null check: on failure it restores text mode, reports
 * the name and reason, and ends the process.
 */
#include "formats/datafile.h"

#include <string>

#include "display/vga.h"
#include "platform/file.h"
#include "platform/process.h"

std::FILE* open_data_file(const char* name) {
  const char* reason = "";
  std::FILE* f = vemo::platform::open_for_reading(name, &reason);
  if (f) return f;
  if (display_mode() != kModeText) enter_text_mode();
  std::string message = std::string("Cannot open ") + name + ": " + reason + "\n";
  vemo::platform::console_write(message.c_str());
  vemo::platform::end_process(0);
}
