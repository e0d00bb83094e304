// Pictures decoded per second by show_picture, for each file named on the
// command line, at native speed (no charge for Screen accesses). Each file
// is opened "rb" and decoded again and again for about half a second, as the
// show opens its pictures (after the first pass it comes from the page
// cache, so the disk is not measured).
//
//   pcx_bench FILE.pcx...
//
// Prints one line a file: its name and pictures a second.
#include <chrono>
#include <cstdio>
#include <string>

#include "formats/pcx.h"
#include "display/vga.h"
#include "platform/device.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::fprintf(argc < 2 ? stderr : stdout, "Usage: pcx_bench FILE.pcx...\n"
                 "Prints each file's name and the pictures a second show_picture decodes.\n");
    return argc < 2 ? 2 : 0;
  }
  vemo::platform::use_local_device();
  enter_graphics_mode();
  for (int i = 1; i < argc; ++i) {
    if (std::FILE* probe = std::fopen(argv[i], "rb")) {
      std::fclose(probe);
    } else {
      std::fprintf(stderr, "pcx_bench: cannot open %s\n", argv[i]);
      return 1;
    }
    using clock = std::chrono::steady_clock;
    long pictures = 0;
    auto start = clock::now();
    std::chrono::duration<double> spent{};
    while (spent.count() < 0.5) {
      std::FILE* f = std::fopen(argv[i], "rb");
      show_picture(f);
      std::fclose(f);
      ++pictures;
      spent = clock::now() - start;
    }
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    std::printf("%s %.1f\n", name.c_str(), pictures / spent.count());
  }
  return 0;
}
