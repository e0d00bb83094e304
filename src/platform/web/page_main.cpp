// The show's page: settings from the page, the frame log, the canvas, the
// programs as entry points, and the run itself, from the launcher to its
// farewell on the page's console.
#include <emscripten.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "main/show.h"
#include "platform/cmd/interpreter.h"
#include "platform/crc32.h"
#include "platform/device.h"
#include "platform/file.h"
#include "platform/host/show_check.h"
#include "platform/process.h"
#include "platform/retrace.h"
#include "platform/web/web.h"

// The page's side (vemo-page.js).
EM_JS(void, page_frame, (const uint8_t* screen, const uint8_t* palette, int mode, double tick),
      { Module.vemoFrame(screen, palette, mode, tick); });
EM_ASYNC_JS(void, page_wait_for_file, (const char* name), { await Module.vemoFileArrived(UTF8ToString(name)); });
EM_JS(void, page_run_ended, (int status, int stopped), { Module.vemoRunEnded(status, stopped); });

namespace vemo::web {
namespace {

using platform::DeviceState;

Settings g_settings;
std::string g_log;
uint32_t g_crc = 0;
bool g_first_frame = true;
double g_last_yield_ms = 0;
int64_t g_hold_since_ns = 0;  // when the page began to hold the show, 0 while it does not
int64_t g_held_ns = 0;        // how long it held it since the clock last asked
double g_hold_waits = 0;      // the clock's looks at a hold it had to wait out, for tests

// The CRC of the frame log: the 768 palette bytes, then the 64000 visible
// bytes of Screen.
uint32_t frame_crc(const DeviceState& d) {
  uint32_t crc = platform::crc32_update(0, d.palette, platform::kPaletteBytes);
  return platform::crc32_update(crc, d.screen, platform::kVisibleBytes);
}

using Entry = int (*)(int argc, char** argv);

struct EntryPoint {
  const char* name;
  Entry entry;
};

const EntryPoint kEntryPoints[] = {
    {"vemo", vemo_main},
    {"vemomuz", vemomuz_main},
};

}  // namespace

Settings& settings() { return g_settings; }

const std::string& frame_log() { return g_log; }

void frame_passed(DeviceState& d) {
  // Half of a show's retraces show the picture of the one before: its CRC
  // is the one before, and the canvas has it already.
  bool changed = d.frame_dirty || g_first_frame;
  g_first_frame = false;
  d.frame_dirty = 0;
  if (g_settings.frame_log) {
    if (changed) g_crc = frame_crc(d);
    char line[48];
    std::snprintf(line, sizeof line, "%" PRIu64 " %02x %08" PRIx32 "\n", d.tick, d.mode, g_crc);
    g_log += line;
  }
  if (changed) page_frame(d.screen, d.palette, d.mode, static_cast<double>(d.tick));
}

void wait_for_file(const char* name) {
  page_wait_for_file(name);
  g_last_yield_ms = emscripten_get_now();
}

void sleep_until_ns(int64_t deadline_ns) {
  int64_t left = deadline_ns - platform::monotonic_ns();
  if (left > 0) emscripten_sleep(static_cast<unsigned>((left + 999999) / 1000000));
  g_last_yield_ms = emscripten_get_now();
}

int64_t wait_out_hold() {
  while (g_hold_since_ns != 0) {
    ++g_hold_waits;
    emscripten_sleep(50);
  }
  int64_t held = g_held_ns;
  g_held_ns = 0;
  g_last_yield_ms = emscripten_get_now();
  return held;
}

void yield_now_and_then() {
  double now = emscripten_get_now();
  if (now - g_last_yield_ms < 100) return;
  emscripten_sleep(0);
  g_last_yield_ms = emscripten_get_now();
}

int run_program(const std::string& path, const std::string& name, const std::vector<std::string>& args) {
  std::ifstream file(path, std::ios::binary);
  std::string head;
  std::getline(file, head);
  Entry entry = nullptr;
  if (head.rfind(kEntryMagic, 0) == 0)
    for (const EntryPoint& e : kEntryPoints)
      if (head.substr(std::strlen(kEntryMagic)) == e.name) entry = e.entry;
  if (!entry) {
    std::fprintf(stderr, "vemo-cmd: cannot run %s: Exec format error\n", name.c_str());
    return 127;
  }
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  try {
    return entry(static_cast<int>(argv_s.size()), argv.data());
  } catch (const ProgramEnded& e) {
    std::fflush(nullptr);
    return e.status;
  }
}

}  // namespace vemo::web

// For the page: asks the run to end at the next retrace (Esc).
extern "C" EMSCRIPTEN_KEEPALIVE void vemo_web_stop() {
  vemo::platform::device()->stop_requested.store(1, std::memory_order_relaxed);
}

// For the page: holds the show's clock (1) while its tab is hidden or
// frozen, and lets it go on (0).
extern "C" EMSCRIPTEN_KEEPALIVE void vemo_web_hold(int hold) {
  using vemo::web::g_held_ns;
  using vemo::web::g_hold_since_ns;
  int64_t now = vemo::platform::monotonic_ns();
  if (hold && g_hold_since_ns == 0) {
    g_hold_since_ns = now;
  } else if (!hold && g_hold_since_ns != 0) {
    g_held_ns += now - g_hold_since_ns;
    g_hold_since_ns = 0;
  }
}

// For the player page: the quick check of the show in `dir`, as vemo-play
// takes it before a run, one line a problem ("error: vemodata.347 is not an
// FLI animation: ..."); "" when there is none.
extern "C" EMSCRIPTEN_KEEPALIVE const char* vemo_web_check(const char* dir) {
  static std::string lines;
  lines.clear();
  for (const vemo::platform::ShowProblem& p : vemo::platform::quick_check_show(dir))
    lines += std::string(vemo::platform::severity_name(p.severity)) + ": " + p.text + "\n";
  return lines.c_str();
}

// For the player page: the names of a show's data files, a line each.
extern "C" EMSCRIPTEN_KEEPALIVE const char* vemo_web_show_files() {
  static std::string lines;
  lines.clear();
  for (const std::string& name : vemo::platform::show_data_files()) lines += name + "\n";
  return lines.c_str();
}

// For the page's tests: how often the clock found the show held at a
// retrace due, and waited.
extern "C" EMSCRIPTEN_KEEPALIVE double vemo_web_hold_waits() { return vemo::web::g_hold_waits; }

// For the page: the retraces passed so far.
extern "C" EMSCRIPTEN_KEEPALIVE double vemo_web_tick() { return static_cast<double>(vemo::platform::device()->tick); }

// For the page: the frame log so far.
extern "C" EMSCRIPTEN_KEEPALIVE const char* vemo_web_frame_log() { return vemo::web::frame_log().c_str(); }

// The page calls main with its settings: clock=real|virtual, speed=N (0 is
// native), framelog=0|1. The show directory is /show.
int main(int argc, char** argv) {
  using namespace vemo;
  web::Settings& s = web::settings();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "clock=virtual") s.clock = platform::Clock::Virtual;
    if (a == "clock=real") s.clock = platform::Clock::Real;
    if (a.rfind("speed=", 0) == 0) s.speed = std::strtoll(a.c_str() + 6, nullptr, 10);
    if (a == "framelog=1") s.frame_log = true;
  }
  platform::create_device(s.clock, s.speed);
  cmd::set_program_runner(web::run_program);
  platform::set_before_open(web::wait_for_file);
  if (chdir("/show") != 0) std::perror("vemo: /show");
  char program[] = "./vemo.exe";
  char* show_argv[] = {program, nullptr};
  int status = 0;
  bool stopped = false;
  try {
    status = vemo_main(1, show_argv);
  } catch (const web::ProgramEnded& e) {
    status = e.status;
  } catch (const web::RunStopped&) {
    stopped = true;
    status = 130;
  }
  std::fflush(nullptr);
  page_run_ended(status, stopped ? 1 : 0);
  return status;
}
