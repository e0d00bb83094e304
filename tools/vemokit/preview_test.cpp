// Page previews against the show's own pager: a script and font made by the
// kit, typed by show_page over a title the kit wrote, look on the screen
// exactly as the preview draws them, page after page.
#include "preview.h"

#include <gtest/gtest.h>

#include "font.h"
#include "formats/pcx.h"
#include "picture.h"
#include "script.h"
#include "test_util.h"
#include "testkit/testkit.h"
#include "text/glyph.h"
#include "text/pager.h"

namespace vemo::kit {
namespace {

std::vector<std::string> actions_run;
void dots() { actions_run.push_back("dot field"); }
void blobs() { actions_run.push_back("blob trails"); }
void tiles() { actions_run.push_back("tile scatter"); }
void replay() { actions_run.push_back("replay"); }

class PreviewAgainstThePager : public testkit::DisplayTest {};

TEST_F(PreviewAgainstThePager, EveryPageLooksAsTheShowTypesIt) {
  const std::string text =
      "Hello\n"
      "W\xC3\xB6rld \xC2\xBD\n"  // code page 437 letters from both font halves
      "****\n"
      "2222\n"
      "1111\n"
      "Two actions\n"
      "then text\n"
      "****\n"
      "1\n2\n3\n4\n5\n6\n7\n8\n"  // a full page
      "Fourteen chars\n"          // wraps round the screen's edges
      "\n"
      "last\n";
  // Kept as written, so that a line wraps round the screen's edges and a
  // ninth line starts a page of its own, as the pager lays them.
  BuiltScript script = build_script(text, ScriptOptions{.wrap = false, .overflow_new_page = true});
  ASSERT_FALSE(script.bytes.empty());
  BuiltFont font = build_font(FontOptions{});
  IndexedImage title = test::indexed_picture(3);
  auto pages = preview_pages(script.bytes, font.bytes, title);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[1].actions, (std::vector<std::string>{"blob trails", "dot field"}));
  EXPECT_EQ(pages[2].first_line, 9);

  std::vector<uint8_t> script_store(script.bytes), first(font.bytes.begin(), font.bytes.begin() + 64736),
      second(font.bytes.begin() + 64736, font.bytes.end());
  ScriptText = script_store.data();
  script_length = static_cast<uint32_t>(script_store.size());
  script_position = 0;
  effects_enabled = 1;
  GlyphFont[0] = first.data();
  GlyphFont[1] = second.data();
  void (*saved[4])() = {marker_actions[0], marker_actions[1], marker_actions[2], marker_actions[3]};
  marker_actions[0] = dots;
  marker_actions[1] = blobs;
  marker_actions[2] = tiles;
  marker_actions[3] = replay;
  std::FILE* f = testkit::memory_stream(encode_pcx(title));
  show_picture(f);
  std::fclose(f);

  for (size_t k = 0; k < pages.size(); ++k) {
    actions_run.clear();
    uint16_t before = script_position;
    ASSERT_EQ(show_page(), 1) << "page " << k;
    EXPECT_EQ(testkit::visible_screen(), pages[k].screen.pixels) << "page " << k;
    EXPECT_EQ(actions_run, pages[k].actions) << "page " << k;
    uint16_t after = script_position;
    script_position = before;  // the erase pass, as the page loop makes it
    effects_enabled = 0;
    show_page();
    effects_enabled = 1;
    script_position = after;
    EXPECT_EQ(testkit::visible_screen(), title.pixels) << "page " << k << " erased";
  }
  EXPECT_EQ(show_page(), 0) << "then the end marker";
  for (int i = 0; i < 4; ++i) marker_actions[i] = saved[i];
  ScriptText = nullptr;
  GlyphFont[0] = GlyphFont[1] = nullptr;
}

// Lines broken between words keep every glyph on the screen, as the pager
// lays them out: none starts left of x = 0 or ends right of x = 319, and
// no page reaches past the bottom row.
TEST(Preview, WrappedLinesStayInsideTheScreen) {
  std::string text;
  for (int i = 0; i < 12; ++i)
    text += "The quick brown fox jumps over the lazy dog, again and again and " + std::string(i % 13, 'x') + "\n****\n";
  BuiltScript script = build_script(text);
  ASSERT_FALSE(script.bytes.empty()) << (script.problems.empty() ? "" : format_problem(script.problems[0]));
  auto pages = lay_out_pages(script.bytes);
  ASSERT_EQ(pages.size(), 12u);
  for (const PageLayout& page : pages)
    for (const PageLine& l : page.lines) {
      EXPECT_GE(l.x, 0) << l.bytes;
      EXPECT_LE(l.x + 24 * static_cast<int>(l.bytes.size()), kWidth) << l.bytes;
      EXPECT_GE(l.y, 0);
      EXPECT_LE(l.y + 24, kHeight);
    }
}

TEST(Preview, DrawsAGlyphByFlippingBitTwo) {
  BuiltFont font = build_font(FontOptions{});
  IndexedImage title = test::indexed_picture(0);
  auto pages = preview_pages(build_script("A\n").bytes, font.bytes, title);
  ASSERT_EQ(pages.size(), 1u);
  const uint8_t* g = glyph_bitmap(font.bytes, 'A');
  // One glyph, one line: top left at x = 160 - 12, y = 100 - 12.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      bool inside = x >= 148 && x < 172 && y >= 88 && y < 112;
      bool ink = inside && g[(y - 88) * kGlyph + (x - 148)];
      uint8_t want = static_cast<uint8_t>(title.pixels[y * kWidth + x] ^ (ink ? 4 : 0));
      ASSERT_EQ(pages[0].screen.pixels[y * kWidth + x], want) << x << "," << y;
    }
}

}  // namespace
}  // namespace vemo::kit
