// The show phase: start-up, the two stages, the finale.
#include <cstdio>
#include <cstdlib>

#include "main/title.h"
#include "display/vga.h"
#include "formats/datafile.h"
#include "formats/pcx.h"
#include "main/show.h"
#include "platform/file.h"
#include "platform/process.h"
#include "text/glyph.h"
#include "text/pager.h"

namespace {

constexpr int kFinaleRetraces = 170;

// Zeroed, so that what lies past the end of a short resource file is the
// same on every run.
void* zeroed(std::size_t bytes) { return std::calloc(1, bytes); }

ShowAllocator g_allocate = zeroed;

[[noreturn]] void out_of_memory() {
  // The ö is byte 94h of code page 437.
  vemo::platform::console_write("Nou mem\x94ri, juu niid 2 gigs of memory free\n");
  vemo::platform::console_write("Och samma po svenska: Du har ingen minne, so jag ska exitta nu\n");
  vemo::platform::end_process(0);
}

// The font and the block order are the two files the start-up itself tests.
std::FILE* open_resource(const char* name) {
  const char* reason = "";
  std::FILE* f = vemo::platform::open_for_reading(name, &reason);
  if (!f) {
    vemo::platform::console_write("Go away you svedu!\n");
    vemo::platform::end_process(0);
  }
  return f;
}

void allocate_buffers() {
  // One block each, in this order, never freed.
  BackBuffer = static_cast<uint8_t*>(g_allocate(kBackBufferBytes));
  BlockOrder = static_cast<uint8_t*>(g_allocate(kBlockOrderBytes));
  ScriptText = static_cast<uint8_t*>(g_allocate(kScriptBytes));
  GlyphFont[0] = static_cast<uint8_t*>(g_allocate(kFontHalfBytes));
  GlyphFont[1] = static_cast<uint8_t*>(g_allocate(kFontHalfBytes));
  if (!BackBuffer || !BlockOrder || !ScriptText || !GlyphFont[0] || !GlyphFont[1]) out_of_memory();
}

// A short file fills only the first part of its buffer; the start-up goes on.
void load_resources() {
  std::FILE* font = open_resource("vemodata.007");
  std::fread(GlyphFont[0], 1, kFontHalfBytes, font);
  std::fread(GlyphFont[1], 1, kFontHalfBytes, font);
  std::fclose(font);

  std::FILE* order = open_resource("vemodata.004");
  std::fread(BlockOrder, 1, kBlockOrderBytes, order);
  std::fclose(order);

  // The script is before mode 13h too, so a missing one only needs its line.
  std::FILE* script = open_data_file("vemodata.008");
  script_length = static_cast<uint32_t>(std::fread(ScriptText, 1, kScriptBytes, script));
  std::fclose(script);
}

}  // namespace

void set_show_allocator(ShowAllocator allocate) { g_allocate = allocate ? allocate : zeroed; }

void run_show() {
  allocate_buffers();
  load_resources();
  enter_graphics_mode();
  run_intro();
  run_page_loop();

  // The finale: the last picture stands about 2.4 seconds, and the show
  // returns with it still on the screen in mode 13h.
  std::FILE* last = open_data_file("vemodata.001");
  show_picture(last);
  std::fclose(last);
  for (int i = 0; i < kFinaleRetraces; ++i) wait_retrace();
  mark_bios_text_mode();
}
