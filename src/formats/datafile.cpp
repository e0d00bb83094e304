#include "formats/datafile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "display/vga.h"
#include "platform/process.h"

std::FILE* open_data_file(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (f) return f;
  const char* reason = std::strerror(errno);
  if (display_mode() != kModeText) enter_text_mode();
  std::string message = std::string("Cannot open ") + name + ": " + reason + "\n";
  vemo::platform::console_write(message.c_str());
  vemo::platform::end_process(0);
}
