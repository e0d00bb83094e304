// The music player on the web page, an entry point of the module like
// vemo.exe. The page prepared the show's music when it was made; the first
// call starts it in sync with the retrace of the call, the second fades it
// out and stops it. In the virtual clock nothing plays, as on Linux.
#include <emscripten.h>
#include <limits.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/device.h"
#include "platform/retrace.h"
#include "platform/web/web.h"

// The page's side: 1 when it has the music of this file and started it
// (late_ms after the retrace of `tick` was due), 0 when it has none; the
// stop returns how long the fade takes, in milliseconds.
EM_JS(int, page_music_start, (const char* file, double tick, double late_ms, int live),
      { return Module.vemoMusicStart(UTF8ToString(file), tick, late_ms, live); });
EM_JS(double, page_music_stop, (double tick, int live), { return Module.vemoMusicStop(tick, live); });

namespace vemo::web {

int vemomuz_main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("vemomuz: too many arguments\nTry 'vemomuz --help' for more information.\n", stderr);
    return 2;
  }
  platform::DeviceState* d = platform::device();
  const bool live = d->clock == platform::Clock::Real;
  if (argc == 2) {
    // The module may still be on its way to the page.
    wait_for_file(argv[1]);
    char resolved[PATH_MAX];
    if (!realpath(argv[1], resolved)) {
      std::fprintf(stderr, "vemomuz: cannot open %s: %s\n", argv[1], std::strerror(errno));
      return 0;
    }
    double late_ms = 0;
    if (live && d->epoch_ns != 0)
      late_ms = static_cast<double>(platform::monotonic_ns() - d->epoch_ns -
                                    static_cast<int64_t>(d->tick) * platform::kRetracePeriodNs) / 1e6;
    if (!page_music_start(resolved, static_cast<double>(d->tick), late_ms, live))
      std::fprintf(stderr, "vemomuz: %s: not a music module\n", argv[1]);
    d->music_started = 1;
    d->music_start_tick = d->tick;
    return 0;
  }
  d->music_started = 0;
  double fade_ms = page_music_stop(static_cast<double>(d->tick), live);
  // Like the player on Linux, the call returns once the music has stopped.
  if (live && fade_ms > 0) sleep_until_ns(platform::monotonic_ns() + static_cast<int64_t>(fade_ms * 1e6));
  return 0;
}

}  // namespace vemo::web
