// The text pages: what one full page costs to type and erase.
//
// Types a page of eight 13-character lines in the fixture font and erases it
// again, through show_page, on a local device in the virtual clock, at native
// speed and at the vintage speed, and reports the wall time of the two
// passes and the retraces that passed. A glyph's ink costs at most 1152
// accesses (576 read-modify-writes) and every glyph is followed by its three
// waits, which restart the count, so the vintage speed should add no retrace
// of its own: the table shows whether it does.
//
//   text_bench [REPEATS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "display/vga.h"
#include "fixture_show.h"
#include "platform/device.h"
#include "text/glyph.h"
#include "text/pager.h"

using namespace vemo::platform;

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<uint8_t> font = vemo::fixtures::make_font();
  GlyphFont[0] = font.data();
  GlyphFont[1] = font.data() + kFontHalfBytes;
  const std::vector<std::string> page = {"THE QUICK BRO", "WN FOX JUMPS ", "OVER THE LAZY", "DOG 0123456789",
                                         "ABCDEFGHIJKLM", "NOPQRSTUVWXYZ", "!?.,:;-+()'/ ", "VEMO VEMO VEM"};
  std::vector<std::string> lines = page;
  lines.push_back("****");
  std::vector<uint8_t> script = vemo::fixtures::make_script(lines);
  ScriptText = script.data();
  script_length = static_cast<uint32_t>(script.size());
  int glyphs = 0;
  for (const std::string& l : page) glyphs += static_cast<int>(l.size() > 24 ? 24 : l.size());

  std::printf("| speed | glyphs | wall per page (show + erase) | wall per glyph | retraces | retraces per glyph |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (int64_t speed : {kSpeedNative, kSpeedVintage}) {
    DeviceState* d = use_local_device();
    enter_graphics_mode();
    d->speed = speed;
    const uint64_t tick0 = d->tick;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
      for (int pass = 0; pass < 2; ++pass) {
        script_position = 0;
        effects_enabled = pass == 0;
        show_page();
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double retraces = static_cast<double>(d->tick - tick0) / repeats;
    std::printf("| %s | %d | %.3f ms | %.2f us | %.0f | %.2f |\n", speed == kSpeedNative ? "native" : "vintage", glyphs,
                1e3 * s / repeats, 1e6 * s / repeats / (2 * glyphs), retraces, retraces / (2 * glyphs));
  }
  return 0;
}
