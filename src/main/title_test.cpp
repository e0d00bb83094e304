#include "main/title.h"

#include <algorithm>
#include <string>
#include <vector>

#include "display/vga.h"
#include "platform/retrace.h"
#include "fixture_show.h"
#include "testkit/testkit.h"

using vemo::testkit::crc32_hex;
using vemo::testkit::ProcessEnded;
using vemo::testkit::StdoutCapture;
using vemo::testkit::TempDir;
using vemo::testkit::visible_screen;

namespace {

// A picture in which every byte differs from its neighbours and none is 0,
// so that a byte copied to the wrong place, or not at all, shows.
std::vector<uint8_t> busy_picture() {
  std::vector<uint8_t> p(64000);
  for (int i = 0; i < 64000; ++i) p[i] = static_cast<uint8_t>(1 + (i * 7 + i / 320) % 255);
  return p;
}

// Every block once, in a scattered order (a stride coprime to 1000).
std::vector<uint8_t> scattered_order() {
  std::vector<uint8_t> order;
  for (int k = 0; k < 1000; ++k) {
    int b = (k * 379) % 1000;
    order.insert(order.end(), {static_cast<uint8_t>(b % 40), static_cast<uint8_t>(b / 40)});
  }
  return order;
}

// The screen after the given blocks are copied from the picture onto a
// blank screen.
std::vector<uint8_t> with_blocks(const std::vector<uint8_t>& picture, const std::vector<uint8_t>& order, int count) {
  std::vector<uint8_t> s(64000, 0);
  for (int k = 0; k < count; ++k) {
    int c = order[2 * k], r = order[2 * k + 1];
    if (c >= 40 || r >= 25) continue;
    for (int y = 8 * r; y < 8 * r + 8; ++y)
      for (int x = 8 * c; x < 8 * c + 8; ++x) s[y * 320 + x] = picture[y * 320 + x];
  }
  return s;
}

class DissolveTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    enter_graphics_mode();
    // Exactly the sizes the show allocates, so that a read past either is
    // a fault the sanitizers see.
    back_ = busy_picture();
    BackBuffer = back_.data();
    order_.assign(kBlockOrderBytes, 0);
    BlockOrder = order_.data();
  }
  void TearDown() override {
    BackBuffer = nullptr;
    BlockOrder = nullptr;
    DisplayTest::TearDown();
  }
  void use_order(const std::vector<uint8_t>& order) {
    ASSERT_EQ(order.size(), static_cast<size_t>(kBlockOrderBytes));
    order_ = order;
    BlockOrder = order_.data();
  }
  std::vector<uint8_t> back_;
  std::vector<uint8_t> order_;
};

// The visible screen at every retrace.
void keep_screen(const vemo::platform::DeviceState& d, void* user) {
  static_cast<std::vector<std::vector<uint8_t>>*>(user)->emplace_back(d.screen, d.screen + 64000);
}

TEST_F(DissolveTest, OrderDecidesWhatEachRetraceShows) {
  struct Case {
    const char* rule;
    std::vector<uint8_t> order;
  };
  std::vector<uint8_t> repeats;
  for (int k = 0; k < 1000; ++k) repeats.insert(repeats.end(), {0, 0});
  std::vector<uint8_t> outside;
  // Every other record lies outside the grid: column 40, row 25, or both
  // at their largest; the ones inside still come ten records a retrace.
  auto raster = vemo::fixtures::block_order_raster();
  for (int k = 0; k < 1000; ++k) {
    if (k % 2 == 0) {
      outside.insert(outside.end(), {raster[2 * k], raster[2 * k + 1]});
    } else {
      const uint8_t bad[3][2] = {{40, 0}, {0, 25}, {255, 255}};
      outside.insert(outside.end(), {bad[k % 3][0], bad[k % 3][1]});
    }
  }
  const Case cases[] = {
      {"raster order builds from the top, a quarter block row a retrace", raster},
      {"every block once in a scattered order", scattered_order()},
      {"block (0,0) a thousand times copies only that block", repeats},
      {"records outside the grid copy nothing and still count", outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    use_order(c.order);
    clear_screen();
    std::vector<std::vector<uint8_t>> frames;
    vemo::platform::set_retrace_observer(keep_screen, &frames);
    uint64_t before = retrace_count();
    dissolve_to_screen();
    vemo::platform::set_retrace_observer(nullptr, nullptr);
    // One retrace after every tenth record, the last after the thousandth.
    EXPECT_EQ(retrace_count() - before, 100u);
    ASSERT_EQ(frames.size(), 100u);
    for (int k = 1; k <= 100; ++k) {
      if (frames[k - 1] != with_blocks(back_, c.order, 10 * k)) {
        ADD_FAILURE() << "retrace " << k << " does not show the first " << 10 * k << " records";
        break;
      }
    }
    EXPECT_EQ(visible_screen(), with_blocks(back_, c.order, 1000));
  }
}

// At a speed the retraces that the copies' own accesses make pass fall
// inside blocks, between them or on a block's last byte; at every one of
// them the dissolve shows what the same copies made byte by byte through
// Screen show, and it takes as many retraces.
TEST_F(DissolveTest, AtEverySpeedEachRetraceShowsWhatTheByteByByteCopyShows) {
  auto by_byte = [] {
    for (int k = 0; k < 1000; ++k) {
      int c = BlockOrder[2 * k], r = BlockOrder[2 * k + 1];
      if (c < 40 && r < 25)
        for (int y = 8 * r; y < 8 * r + 8; ++y)
          for (int x = 8 * c; x < 8 * c + 8; ++x)
            Screen[static_cast<uint16_t>(y * 320 + x)] = BackBuffer[y * 320 + x];
      if (k % 10 == 9) wait_retrace();
    }
  };
  struct Run {
    std::vector<std::string> crcs;
    uint64_t retraces;
  };
  auto watch = [&](int64_t speed, int64_t spent, void (*dissolve)()) {
    clear_screen();
    vemo::testkit::PublishedFrames frames;
    wait_retrace();
    vemo::platform::device()->speed = speed;
    vemo::platform::device()->cost_count = spent;
    const uint64_t before = retrace_count();
    dissolve();
    vemo::platform::device()->speed = 0;
    EXPECT_EQ(frames.stale(), std::vector<std::string>{});
    Run run{{}, retrace_count() - before};
    for (const auto& r : frames.retraces()) run.crcs.push_back(r.pixels_crc);
    return run;
  };
  struct Case {
    const char* speed;
    int64_t accesses, spent;  // accesses a retrace; those spent before the dissolve
  } cases[] = {
      {"a retrace inside most blocks", 37, 0},
      {"a retrace on each block's last byte", 64, 0},
      {"a retrace on each block's last byte but one", 64, 1},
      {"a retrace between the dissolve's waits", 1000, 999},
      {"a costed speed of the show", 4000, 3000},
      {"native", 0, 0},
  };
  use_order(scattered_order());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    const Run blocks = watch(c.accesses, c.spent, dissolve_to_screen);
    const Run bytes = watch(c.accesses, c.spent, +by_byte);
    EXPECT_EQ(blocks.retraces, bytes.retraces);
    EXPECT_GE(blocks.retraces, 100u);
    EXPECT_TRUE(blocks.crcs == bytes.crcs) << "the frames of the byte-by-byte copy";
    EXPECT_EQ(visible_screen(), back_);
  }
}

TEST_F(DissolveTest, EveryBlockOnceGivesTheWholePicture) {
  use_order(scattered_order());
  clear_screen();
  dissolve_to_screen();
  EXPECT_EQ(visible_screen(), back_);
}

TEST_F(DissolveTest, RasterOrderFirstRetraceShowsAQuarterOfTheFirstBlockRow) {
  use_order(vemo::fixtures::block_order_raster());
  clear_screen();
  std::vector<std::vector<uint8_t>> frames;
  vemo::platform::set_retrace_observer(keep_screen, &frames);
  dissolve_to_screen();
  ASSERT_FALSE(frames.empty());
  const auto& first = frames[0];
  // Ten blocks: x 0-79 of rows 0-7 are the picture, x 80 on and row 8 on
  // are still blank.
  EXPECT_EQ(first[0], back_[0]);
  EXPECT_EQ(first[7 * 320 + 79], back_[7 * 320 + 79]);
  EXPECT_EQ(first[80], 0);
  EXPECT_EQ(first[8 * 320], 0);
}

struct CopyCase {
  const char* rule;
  int16_t x, y, w, h;
  std::vector<int> copied;      // offsets that must now hold the picture
  std::vector<int> untouched;   // offsets that must still be 0
};

TEST_F(DissolveTest, CopyBlockCases) {
  const CopyCase cases[] = {
      {"the bottom right block runs from 61752 to 63999", 312, 192, 8, 8, {61752, 61759, 63992, 63999}, {61751, 63991}},
      {"the top left block", 0, 0, 8, 8, {0, 7, 7 * 320, 7 * 320 + 7}, {8, 8 * 320}},
      {"width 0 copies nothing", 0, 0, 0, 8, {}, {0, 320, 7 * 320}},
      {"height 0 copies nothing", 0, 0, 8, 0, {}, {0, 7}},
      {"a rectangle past the last row copies only its visible part", 312, 196, 8, 8, {63032, 63999}, {}},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.rule);
    clear_screen();
    screen_fill(64000, 1536, 0);
    copy_block(c.x, c.y, c.w, c.h);
    auto s = visible_screen();
    for (int o : c.copied) EXPECT_EQ(s[o], back_[o]) << "at " << o;
    for (int o : c.untouched) EXPECT_EQ(s[o], 0) << "at " << o;
    size_t changed = static_cast<size_t>(std::count_if(s.begin(), s.end(), [](uint8_t b) { return b != 0; }));
    EXPECT_EQ(changed, static_cast<size_t>(std::max(0, int(c.w)) * std::max(0, int(c.h)) -
                                           (c.y == 196 ? 8 * 4 : 0)));
    // The hidden bytes past the picture are never written.
    const uint8_t* hidden = vemo::platform::device()->screen + 64000;
    EXPECT_TRUE(std::all_of(hidden, hidden + 1536, [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(DissolveTest, CopyBlockChargesOneAccessAByte) {
  // 64 bytes copied at a speed of 64 accesses a retrace: one retrace.
  vemo::platform::device()->speed = 64;
  uint64_t before = retrace_count();
  copy_block(8, 8, 8, 8);
  EXPECT_EQ(retrace_count() - before, 1u);
  copy_block(8, 8, 0, 8);
  EXPECT_EQ(retrace_count() - before, 1u);
}

TEST_F(DissolveTest, ShowTitleLoadsThePictureAndDissolvesIt) {
  TempDir dir;
  std::vector<uint8_t> palette(768);
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(255 - i % 256);
  auto title = busy_picture();
  std::reverse(title.begin(), title.end());
  dir.write("vemodata.112", vemo::fixtures::encode_pcx(title, palette));
  use_order(scattered_order());
  screen_fill(0, 64000, 77);
  std::vector<std::vector<uint8_t>> frames;
  vemo::platform::set_retrace_observer(keep_screen, &frames);
  show_title();
  vemo::platform::set_retrace_observer(nullptr, nullptr);
  EXPECT_EQ(back_, title);
  EXPECT_EQ(visible_screen(), title);
  EXPECT_EQ(palette_entry(0)[0], 255 >> 2);
  ASSERT_EQ(frames.size(), 100u);
  // Whatever was on the screen is gone when the dissolve starts: the first
  // retrace shows ten blocks of the title on a blank screen.
  EXPECT_EQ(frames[0], with_blocks(title, scattered_order(), 10));
}

TEST_F(DissolveTest, ShowTitleWithoutTheFileEndsCleanly) {
  TempDir dir;
  StdoutCapture out;
  try {
    show_title();
    ADD_FAILURE() << "show_title returned";
  } catch (const ProcessEnded& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(out.take(), "Cannot open vemodata.112: No such file or directory\n");
  EXPECT_EQ(display_mode(), kModeText);
}

}  // namespace
