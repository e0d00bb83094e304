// The pager and the page loop, run over small scripts.
//
// The test font inks two pixels in every glyph: the cell's top-left pixel,
// which tells where the glyph was drawn, and one pixel in rows 2-11 that tells
// its code. A retrace observer diffs the whole 64 KB window at every retrace,
// so the run can be written down as a trace of what appeared, when:
//
//   [x,y]TEXT  a line typed from (x, y), three retraces after every glyph
//              (a space shows as _)
//   wN         N retraces with nothing drawn (the hold is w50)
//   An         the action of marker "nnnn" ran (the test's own action, which
//              paints a picture of its own and waits n retraces)
//   !          a glyph followed by fewer than three retraces
#include "text/pager.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "main/title.h"
#include "display/vga.h"
#include "effects/effects.h"
#include "fixture_show.h"
#include "platform/device.h"
#include "platform/retrace.h"
#include "text/glyph.h"
#include "testkit/testkit.h"

using vemo::platform::device;
using vemo::platform::DeviceState;

namespace {

constexpr uint32_t kWindow = 65536;
const std::string kEnd = "\xab\xab\xab\xab";

// The script's lines, each ended by CR LF.
std::string lines(std::initializer_list<std::string> text) {
  std::string s;
  for (const std::string& line : text) s += line + "\r\n";
  return s;
}

uint32_t crc_of_window(const uint8_t* w) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), w, kWindow));
}

// What happened at one retrace, or one call of a marker action.
struct Event {
  int action = 0;                 // 1-4 for a marker action, 0 for a retrace
  std::vector<uint32_t> changed;  // window offsets that changed since the last retrace
  int effects_enabled = 0;
  uint16_t script_position = 0;
  uint32_t crc = 0;  // of the whole window after the retrace
};

class Recorder {
 public:
  void start() {
    std::memcpy(last_.data(), device()->screen, kWindow);
    initial_crc = crc_of_window(last_.data());
    vemo::platform::set_retrace_observer(&Recorder::observe, this);
  }
  // The screen was repainted outside of any glyph (a marker action).
  void repainted() { std::memcpy(last_.data(), device()->screen, kWindow); }

  std::vector<Event> events;
  uint32_t initial_crc = 0;

 private:
  static void observe(const DeviceState& d, void* user) {
    auto* self = static_cast<Recorder*>(user);
    Event e;
    for (uint32_t o = 0; o < kWindow; ++o)
      if (d.screen[o] != self->last_[o]) e.changed.push_back(o);
    std::memcpy(self->last_.data(), d.screen, kWindow);
    e.effects_enabled = effects_enabled;
    e.script_position = script_position;
    e.crc = crc_of_window(d.screen);
    self->events.push_back(std::move(e));
  }
  std::array<uint8_t, kWindow> last_{};
};

Recorder* g_recorder = nullptr;

// The test's marker action n: records itself, paints a picture of its own
// over the whole window (as the real actions end on the title picture) and
// waits n retraces.
template <int n>
void test_action() {
  Event e;
  e.action = n;
  e.effects_enabled = effects_enabled;
  e.script_position = script_position;
  g_recorder->events.push_back(e);
  for (uint32_t o = 0; o < kWindow; ++o) device()->screen[o] = static_cast<uint8_t>(o * n + (o >> 8) * 3);
  g_recorder->repainted();
  for (int i = 0; i < n; ++i) wait_retrace();
}

// The glyph of code k inks (0, 0) and (2 + (k - 32) / 24, (k - 32) % 24).
// Reads back the code from the two offsets a glyph flipped; -1 if they are
// not such a pair. `anchor` becomes the offset of the cell's top-left pixel.
int decode_glyph(const std::vector<uint32_t>& changed, uint32_t& anchor) {
  if (changed.size() != 2) return -1;
  for (int i = 0; i < 2; ++i) {
    const uint32_t a = changed[i];
    const uint32_t d = (changed[1 - i] + kWindow - a) % kWindow;
    const uint32_t row = d / 320, col = d % 320;
    if (row >= 2 && row <= 11 && col < 24) {
      anchor = a;
      return 32 + static_cast<int>((row - 2) * 24 + col);
    }
  }
  return -1;
}

std::string trace_of(const std::vector<Event>& events) {
  std::string out;
  std::string line;       // the line being typed
  uint32_t next = 0;      // where its next glyph goes
  int owed = 0;           // retraces still due to the last glyph
  int quiet = 0;          // retraces with nothing drawn, not owed to a glyph
  auto emit = [&](const std::string& token) {
    if (!out.empty()) out += ' ';
    out += token;
  };
  auto close_line = [&] {
    if (!line.empty()) emit(line);
    line.clear();
  };
  auto close_quiet = [&] {
    if (quiet > 0) {
      close_line();
      emit("w" + std::to_string(quiet));
    }
    quiet = 0;
  };
  for (const Event& e : events) {
    if (e.action != 0) {
      if (owed > 0) line += '!';
      owed = 0;
      close_quiet();
      close_line();
      emit("A" + std::to_string(e.action));
    } else if (e.changed.empty()) {
      if (owed > 0) {
        --owed;
      } else {
        ++quiet;
      }
    } else {
      if (owed > 0) line += '!';
      close_quiet();
      uint32_t anchor = 0;
      const int code = decode_glyph(e.changed, anchor);
      if (code < 0) {
        close_line();
        emit("?" + std::to_string(e.changed.size()));
        owed = 2;
        continue;
      }
      if (line.empty() || anchor != next) {
        close_line();
        const int x = static_cast<int>((anchor + 128) % 320) - 128;
        const int y = (static_cast<int>(anchor) - x) / 320;
        line = "[" + std::to_string(x) + "," + std::to_string(y) + "]";
      }
      if (code == ' ') {
        line += '_';
      } else if (code < 127) {
        line += static_cast<char>(code);
      } else {
        line += "{" + std::to_string(code) + "}";
      }
      next = (anchor + 24) % kWindow;
      owed = 2;
    }
  }
  if (owed > 0) line += '!';
  close_quiet();
  close_line();
  return out;
}

// Every erase pass (the retraces with effects_enabled at 0) must leave the
// window as it was before the first glyph of its show pass, which lies 50
// hold retraces and as many retraces as the erase took before it.
std::vector<std::string> erase_failures(const std::vector<Event>& events, uint32_t initial_crc) {
  std::vector<const Event*> retraces;
  for (const Event& e : events)
    if (e.action == 0) retraces.push_back(&e);
  std::vector<std::string> failures;
  for (size_t s = 0; s < retraces.size();) {
    if (retraces[s]->effects_enabled != 0) {
      ++s;
      continue;
    }
    size_t e = s;
    while (e < retraces.size() && retraces[e]->effects_enabled == 0) ++e;
    const size_t length = e - s;
    const std::string where = "erase pass at retrace " + std::to_string(s + 1);
    if (s < 50 + length) {
      failures.push_back(where + ": no show pass of its length before it");
    } else {
      const size_t show = s - 50 - length;
      const uint32_t before = show == 0 ? initial_crc : retraces[show - 1]->crc;
      if (retraces[e - 1]->crc != before) failures.push_back(where + ": the window is not restored");
    }
    s = e;
  }
  return failures;
}

class PagerTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    // The pattern font of the trace: two inked pixels a glyph.
    for (auto& half : font_) half.assign(kFontHalfBytes, 0);
    for (int code = 32; code < 256; ++code) {
      uint8_t* record = code < 144 ? font_[0].data() + (code - 32) * kGlyphRecordBytes
                                   : font_[1].data() + (code - 144) * kGlyphRecordBytes;
      record[2] = 1;
      record[2 + (2 + (code - 32) / 24) * 24 + (code - 32) % 24] = 1;
    }
    GlyphFont[0] = font_[0].data();
    GlyphFont[1] = font_[1].data();
    std::memcpy(saved_actions_, marker_actions, sizeof saved_actions_);
    marker_actions[0] = test_action<1>;
    marker_actions[1] = test_action<2>;
    marker_actions[2] = test_action<3>;
    marker_actions[3] = test_action<4>;
    g_recorder = &recorder_;
    script_position = 0;
    effects_enabled = 1;
    enter_graphics_mode();
    // A picture to type over, the undisplayed bytes included.
    for (uint32_t o = 0; o < kWindow; ++o) device()->screen[o] = static_cast<uint8_t>(o ^ (o >> 7));
  }
  void TearDown() override {
    std::memcpy(marker_actions, saved_actions_, sizeof saved_actions_);
    g_recorder = nullptr;
    GlyphFont[0] = GlyphFont[1] = nullptr;
    ScriptText = nullptr;
    script_length = 0;
    script_position = 0;
    effects_enabled = 1;
    DisplayTest::TearDown();
  }

  // The script, in a buffer of exactly its length, so that a read past the
  // data would be caught by the sanitizers.
  void load(const std::string& script) {
    script_.assign(script.begin(), script.end());
    ScriptText = script_.empty() ? nullptr : script_.data();
    script_length = static_cast<uint32_t>(script_.size());
    script_position = 0;
  }

  std::string run_loop(const std::string& script) {
    load(script);
    recorder_.start();
    run_page_loop();
    vemo::platform::set_retrace_observer(nullptr, nullptr);
    return trace_of(recorder_.events);
  }

  Recorder recorder_;
  void (*saved_actions_[4])();  // the show's own marker actions

 private:
  std::vector<uint8_t> font_[2];
  std::vector<uint8_t> script_;
};

struct LoopCase {
  const char* rule;
  std::string script;
  std::string trace;
  uint64_t retraces;
};

TEST_F(PagerTest, PageLoopOverSmallScripts) {
  const LoopCase cases[] = {
      {"the end marker as the first line: nothing drawn, no wait", lines({kEnd, "AB"}), "", 0},
      {"one 13-character line starts at x = 4, y = 88", lines({"ABCDEFGHIJKLM", "****", kEnd}),
       "[4,88]ABCDEFGHIJKLM w50 [4,88]ABCDEFGHIJKLM", 13 * 3 * 2 + 50},
      {"two lines of one page sit at y = 76 and 100", lines({"AB", "C", "****", kEnd}),
       "[136,76]AB [148,100]C w50 [136,76]AB [148,100]C", 3 * 3 * 2 + 50},
      {"eight lines fill a page from y = 4; the ninth starts the next",
       lines({"A", "B", "C", "D", "E", "F", "G", "H", "I", "****", kEnd}),
       "[148,4]A [148,28]B [148,52]C [148,76]D [148,100]E [148,124]F [148,148]G [148,172]H w50 "
       "[148,4]A [148,28]B [148,52]C [148,76]D [148,100]E [148,124]F [148,148]G [148,172]H "
       "[148,88]I w50 [148,88]I",
       8 * 3 * 2 + 50 + 3 * 2 + 50},
      {"a page break right after eight lines opens the next page and is stepped over",
       lines({"A", "B", "C", "D", "E", "F", "G", "H", "****", "I", "****", kEnd}),
       "[148,4]A [148,28]B [148,52]C [148,76]D [148,100]E [148,124]F [148,148]G [148,172]H w50 "
       "[148,4]A [148,28]B [148,52]C [148,76]D [148,100]E [148,124]F [148,148]G [148,172]H "
       "[148,88]I w50 [148,88]I",
       8 * 3 * 2 + 50 + 3 * 2 + 50},
      {"a page break as the third line ends a page of two", lines({"AB", "CD", "****", "EF", "****", kEnd}),
       "[136,76]AB [136,100]CD w50 [136,76]AB [136,100]CD [136,88]EF w50 [136,88]EF",
       4 * 3 * 2 + 50 + 2 * 3 * 2 + 50},
      {"a page break as the first line shows no empty page", lines({"****", "AB", "****", kEnd}),
       "[136,88]AB w50 [136,88]AB", 2 * 3 * 2 + 50},
      {"page breaks in a row open one page", lines({"A", "****", "****", "****", "B", "****", kEnd}),
       "[148,88]A w50 [148,88]A [148,88]B w50 [148,88]B", 4 * 3 + 100},
      {"a marker as the second line is four digits of text", lines({"A", "1111", "****", kEnd}),
       "[148,76]A [112,100]1111 w50 [148,76]A [112,100]1111", 5 * 3 * 2 + 50},
      {"four digits and a space are text", lines({"1111 ", "****", kEnd}),
       "[100,88]1111_ w50 [100,88]1111_", 5 * 3 * 2 + 50},
      {"an action, a page break and text: the action runs once, before the text",
       lines({"3333", "****", "AB", "****", kEnd}), "A3 w3 [136,88]AB w50 [136,88]AB", 3 + 2 * 3 * 2 + 50},
      {"2222 then 1111 then text: both actions in order, only in the show pass",
       lines({"2222", "1111", "AB", "C", "****", kEnd}),
       "A2 w2 A1 w1 [136,76]AB [148,100]C w50 [136,76]AB [148,100]C", 2 + 1 + 3 * 3 * 2 + 50},
      {"a marker after a page break that opened a page is a page's first line",
       lines({"X", "****", "****", "4444", "AB", "****", kEnd}),
       "[148,88]X w50 [148,88]X A4 w4 [136,88]AB w50 [136,88]AB", 3 * 2 + 50 + 4 + 2 * 3 * 2 + 50},
      {"an action followed by the end marker ends the loop with no erase pass", lines({"4444", kEnd}),
       "A4 w4", 4},
      {"the end marker as the second line: the line before it is never drawn",
       lines({"Z", "****", "AB", kEnd}), "[148,88]Z w50 [148,88]Z", 3 * 2 + 50},
      {"the end marker as the third line: the two lines before it are never drawn",
       lines({"Z", "****", "AB", "CD", kEnd, "EF"}), "[148,88]Z w50 [148,88]Z", 3 * 2 + 50},
      {"an empty line takes a line's height and draws nothing", lines({"AB", "", "CD", "****", kEnd}),
       "[136,64]AB [136,112]CD w50 [136,64]AB [136,112]CD", 4 * 3 * 2 + 50},
      {"lines of 14 and 24 characters start left of the screen", lines({"ABCDEFGHIJKLMN", "ABCDEFGHIJKLMNOPQRSTUVWX", "****", kEnd}),
       "[-8,76]ABCDEFGHIJKLMN [-128,100]ABCDEFGHIJKLMNOPQRSTUVWX w50 "
       "[-8,76]ABCDEFGHIJKLMN [-128,100]ABCDEFGHIJKLMNOPQRSTUVWX",
       38 * 3 * 2 + 50},
      {"glyphs of the second half are typed as they stand", lines({"\xe1\xff", "****", kEnd}),
       "[136,88]{225}{255} w50 [136,88]{225}{255}", 2 * 3 * 2 + 50},
      {"a control byte draws nothing and still takes three retraces", lines({"A\tB", "****", kEnd}),
       "[124,88]A w3 [172,88]B w50 [124,88]A w3 [172,88]B", 3 * 3 * 2 + 50},
      {"a line longer than 24 bytes keeps its first 24, in both passes",
       lines({"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "AB", "****", kEnd}),
       "[-128,76]ABCDEFGHIJKLMNOPQRSTUVWX [136,100]AB w50 [-128,76]ABCDEFGHIJKLMNOPQRSTUVWX [136,100]AB",
       26 * 3 * 2 + 50},
      {"a long marker-like line is text", lines({"1111111111111111111111111111", "****", kEnd}),
       "[-128,88]111111111111111111111111 w50 [-128,88]111111111111111111111111", 24 * 3 * 2 + 50},
      {"the end of the data ends the script like the end marker", lines({"AB", "****", "CD"}),
       "[136,88]AB w50 [136,88]AB", 2 * 3 * 2 + 50},
      {"a last line without its CR ends the script", lines({"AB", "****"}) + "CD",
       "[136,88]AB w50 [136,88]AB", 2 * 3 * 2 + 50},
      {"a last CR without its LF", lines({"AB"}) + "****\r", "[136,88]AB w50 [136,88]AB", 2 * 3 * 2 + 50},
      {"a marker at the end of the data without its CR runs nothing", lines({"AB", "****"}) + "1111",
       "[136,88]AB w50 [136,88]AB", 2 * 3 * 2 + 50},
      {"an empty script", "", "", 0},
  };
  for (const LoopCase& c : cases) {
    recorder_ = Recorder();
    const uint64_t start = retrace_count();
    EXPECT_EQ(run_loop(c.script), c.trace) << c.rule;
    EXPECT_EQ(retrace_count() - start, c.retraces) << c.rule;
    EXPECT_EQ(script_position, 0) << c.rule << ": the loop ends at the end marker";
    EXPECT_EQ(effects_enabled, 1) << c.rule;
    EXPECT_EQ(erase_failures(recorder_.events, recorder_.initial_crc), std::vector<std::string>{}) << c.rule;
  }
}

TEST_F(PagerTest, EveryErasePassRestoresTheScreenUnderADenseFont) {
  // A font with ink all over its records, glyphs that overlap their
  // neighbours' pixels through the wraps of long lines, and actions that
  // repaint the screen between pages.
  uint32_t s = 99;
  for (uint8_t* half : GlyphFont)
    for (int i = 0; i < kFontHalfBytes; ++i) {
      s = s * 1664525u + 1013904223u;
      half[i] = (s >> 24) < 100 ? static_cast<uint8_t>(s >> 8) : 0;
    }
  const std::string script =
      lines({"Over the title", "the text comes", "", "and goes again", "****", "2222", "3333",
             "ABCDEFGHIJKLMNOPQRSTUVWX", "abcdefghijklmnopqrstuvwxyz", "\x80\x90\xa0\xb0\xc0\xd0\xe0\xf0\xff",
             "A", "B", "C", "D", "E", "F", "G", "H", "****", "1111", "one more", "****", kEnd});
  load(script);
  recorder_.start();
  run_page_loop();
  vemo::platform::set_retrace_observer(nullptr, nullptr);

  int erase_passes = 0;
  for (size_t i = 0; i < recorder_.events.size(); ++i)
    if (recorder_.events[i].action == 0 && recorder_.events[i].effects_enabled == 0 &&
        (i == 0 || recorder_.events[i - 1].effects_enabled != 0))
      ++erase_passes;
  EXPECT_EQ(erase_passes, 4) << "four pages";
  EXPECT_EQ(erase_failures(recorder_.events, recorder_.initial_crc), std::vector<std::string>{});
}

TEST_F(PagerTest, ScriptPositionIsStoredBeforeTheActionAndBeforeTheFirstGlyph) {
  // Offsets: "1111\r\n" 0-5, "****\r\n" 6-11, "AB\r\n" 12-15, "CD\r\n" 16-19,
  // "****\r\n" 20-25, "EF\r\n" 26-29, "****\r\n" 30-35.
  load(lines({"1111", "****", "AB", "CD", "****", "EF", "****", kEnd}));
  recorder_.start();
  EXPECT_EQ(show_page(), 1);
  EXPECT_EQ(script_position, 26) << "the next page begins after the page break";
  vemo::platform::set_retrace_observer(nullptr, nullptr);

  ASSERT_FALSE(recorder_.events.empty());
  EXPECT_EQ(recorder_.events[0].action, 1);
  EXPECT_EQ(recorder_.events[0].script_position, 6) << "stored before the action runs";
  size_t first_glyph = 0;
  while (first_glyph < recorder_.events.size() && recorder_.events[first_glyph].changed.empty()) ++first_glyph;
  ASSERT_LT(first_glyph, recorder_.events.size());
  EXPECT_EQ(recorder_.events[first_glyph].script_position, 26) << "stored before the first glyph";

  EXPECT_EQ(show_page(), 1);
  EXPECT_EQ(script_position, 36);
  EXPECT_EQ(show_page(), 0);
  EXPECT_EQ(script_position, 0) << "0 after the end marker";
}

TEST_F(PagerTest, MarkersAreSteppedOverWhileEffectsAreDisabled) {
  load(lines({"2222", "4444", "AB", "****", kEnd}));
  effects_enabled = 0;
  recorder_.start();
  EXPECT_EQ(show_page(), 1);
  vemo::platform::set_retrace_observer(nullptr, nullptr);
  EXPECT_EQ(trace_of(recorder_.events), "[136,88]AB");
  EXPECT_EQ(script_position, 22);
}

TEST_F(PagerTest, EachMarkerRunsItsEffect) {
  EXPECT_EQ(saved_actions_[0], &run_dot_field) << "1111";
  EXPECT_EQ(saved_actions_[1], &run_blob_trails) << "2222";
  EXPECT_EQ(saved_actions_[2], &run_tile_scatter) << "3333";
  EXPECT_EQ(saved_actions_[3], &run_replay) << "4444";
}

// The "4444" action with the real animation player and title dissolve.
class ReplayTest : public vemo::testkit::DisplayTest {
 protected:
  void TearDown() override {
    BackBuffer = BlockOrder = nullptr;
    DisplayTest::TearDown();
  }
};

struct Frame {
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> palette;
};

void keep_frame(const DeviceState& d, void* user) {
  static_cast<std::vector<Frame>*>(user)->push_back(
      {std::vector<uint8_t>(d.screen, d.screen + 64000), std::vector<uint8_t>(d.palette, d.palette + 768)});
}

TEST_F(ReplayTest, TheAnimationPlaysOnceThenTheTitleDissolvesIn) {
  namespace fx = vemo::fixtures;
  vemo::testkit::TempDir dir;
  const fx::Pixels first = fx::fixture_picture(0), second = fx::fixture_picture(3);
  const uint16_t speed = 3;
  dir.write("vemodata.347", fx::make_fli({first, second}, fx::fixture_palette(2), speed));
  fx::write_pcx(dir.path() + "/vemodata.112", fx::fixture_picture(112), fx::to_file_palette(fx::fixture_palette(112)));
  std::vector<uint8_t> back(kBackBufferBytes);
  std::vector<uint8_t> order = fx::block_order_shuffled(5);
  BackBuffer = back.data();
  BlockOrder = order.data();
  enter_graphics_mode();

  std::vector<Frame> frames;
  vemo::platform::set_retrace_observer(keep_frame, &frames);
  run_replay();
  vemo::platform::set_retrace_observer(nullptr, nullptr);

  // Two frames of three retraces each, played once, then the 100 retraces
  // of the dissolve.
  ASSERT_EQ(frames.size(), 2u * speed + 100u);
  const fx::Palette anim = fx::fixture_palette(2);
  const std::vector<uint8_t> anim_palette(anim.begin(), anim.end());
  for (int i = 0; i < speed; ++i) {
    EXPECT_EQ(frames[i].pixels, first) << "retrace " << i + 1;
    EXPECT_EQ(frames[i].palette, anim_palette);
    EXPECT_EQ(frames[speed + i].pixels, second) << "retrace " << speed + i + 1;
  }
  const fx::Palette title = fx::fixture_palette(112);
  EXPECT_EQ(frames.back().pixels, fx::fixture_picture(112)) << "the title stands when the replay returns";
  EXPECT_EQ(frames.back().palette, std::vector<uint8_t>(title.begin(), title.end()));
  EXPECT_EQ(vemo::testkit::visible_screen(), fx::fixture_picture(112));
}

}  // namespace
