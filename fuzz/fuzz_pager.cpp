// The script pager and the page loop, with any script.
//
// The glyph drawing and the four marker actions are replaced here by
// recorders: a glyph is recorded with the pass it was drawn in and flips
// bit 2 of the one Screen byte at its top-left corner, so the erase pass must
// undo the show pass on Screen as the real glyphs do. The script is an
// allocation of exactly the bytes read (at most 20480), so the pager reading
// past the data is a finding of AddressSanitizer.
//
// Properties, for every script:
// - run_page_loop returns (the end of the data ends the script like the end
//   marker) with script_position 0;
// - each erase pass draws exactly the glyphs of its show pass, in the same
//   order at the same places, and Screen is afterwards as it was before;
// - no marker action runs while effects_enabled is 0;
// - the retraces are three per glyph and 50 for each page's hold.
#include "fuzz_common.h"
#include "text/glyph.h"
#include "text/pager.h"

using namespace vemo::fuzz;

namespace {

struct Drawn {
  int pass;  // effects_enabled at the call: 1 show pass, 0 erase pass
  int16_t x, y;
  int code;
  bool operator==(const Drawn& o) const { return x == o.x && y == o.y && code == o.code; }
};
std::vector<Drawn> g_drawn;

template <int k>
void record_action() {
  VEMO_FUZZ_CHECK(effects_enabled != 0);
}

}  // namespace

// Stands in for the glyph renderer (the harness is linked without it).
void draw_glyph(int16_t x, int16_t y, int code) {
  g_drawn.push_back({effects_enabled, x, y, code});
  Screen[static_cast<uint16_t>(y * 320 + x)] ^= 4;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  marker_actions[0] = record_action<0>;
  marker_actions[1] = record_action<1>;
  marker_actions[2] = record_action<2>;
  marker_actions[3] = record_action<3>;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t bytes = std::min<size_t>(size, kScriptBytes);
  std::vector<uint8_t> script(data, data + bytes);
  ScriptText = script.data();
  script_length = static_cast<uint32_t>(bytes);
  script_position = 0;
  effects_enabled = 1;
  g_drawn.clear();

  static DisplaySnapshot before, after;
  fresh_display();
  before.take();
  try {
    run_page_loop();
  } catch (const Ended&) {
    VEMO_FUZZ_CHECK(!"the page loop never ends the process");
  }
  after.take();
  VEMO_FUZZ_CHECK(script_position == 0);
  VEMO_FUZZ_CHECK(effects_enabled == 1);
  VEMO_FUZZ_CHECK(std::memcmp(after.screen, before.screen, sizeof before.screen) == 0);

  // The glyphs fall into runs by pass: show, erase, show, erase...
  size_t i = 0;
  while (i < g_drawn.size()) {
    size_t show = i;
    while (i < g_drawn.size() && g_drawn[i].pass == 1) ++i;
    size_t erase = i;
    while (i < g_drawn.size() && g_drawn[i].pass == 0) ++i;
    VEMO_FUZZ_CHECK(erase - show == i - erase);
    VEMO_FUZZ_CHECK(std::equal(g_drawn.begin() + show, g_drawn.begin() + erase, g_drawn.begin() + erase));
  }
  const uint64_t retraces = after.tick - before.tick;
  VEMO_FUZZ_CHECK(retraces >= 3 * g_drawn.size());
  VEMO_FUZZ_CHECK((retraces - 3 * g_drawn.size()) % 50 == 0);
  ScriptText = nullptr;
  return 0;
}
