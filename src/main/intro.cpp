// The intro: three pictures, each held about a second and followed by an
// animation, then the title picture dissolved in.
#include <cstdio>

#include "main/title.h"
#include "display/vga.h"
#include "formats/datafile.h"
#include "formats/fli.h"
#include "formats/pcx.h"
#include "main/show.h"

namespace {

struct IntroPair {
  const char* picture;
  const char* animation;
};

// The same animation follows the first two pictures.
constexpr IntroPair kIntro[] = {
    {"vemodata.003", "vemodata.666"},
    {"vemodata.002", "vemodata.666"},
    {"vemodata.000", "vemodata.347"},
};

constexpr int kHoldRetraces = 70;

}  // namespace

void run_intro() {
  for (const IntroPair& pair : kIntro) {
    std::FILE* f = open_data_file(pair.picture);
    show_picture(f);
    std::fclose(f);
    for (int i = 0; i < kHoldRetraces; ++i) wait_retrace();
    play_animation(1, pair.animation);
  }
  show_title();
}
