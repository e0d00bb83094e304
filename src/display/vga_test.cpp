// The display model: pixels, the DAC protocol, mode sets, the retrace clock
// and the cost of Screen accesses.
#include "display/vga.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/retrace.h"
#include "testkit/testkit.h"

using vemo::platform::device;
using vemo::testkit::visible_screen;

namespace {

class VgaTest : public vemo::testkit::DisplayTest {};

TEST_F(VgaTest, PutPixelOffsetsWrapInTheWindow) {
  struct Case {
    int16_t x, y;
    uint16_t offset;
    const char* rule;
  } cases[] = {
      {319, 199, 63999, "the last visible pixel"},
      {320, 0, 320, "x past the row is the first pixel of the next row"},
      {0, 200, 64000, "row 200 lies in the undisplayed part"},
      {-1, 0, 65535, "a negative offset wraps to the top of the window"},
      {0, 205, static_cast<uint16_t>(205 * 320), "past 65535 wraps to the top"},
  };
  for (const Case& c : cases) {
    enter_graphics_mode();
    put_pixel(c.x, c.y, 0x5a);
    for (uint32_t o = 0; o < 65536; ++o)
      ASSERT_EQ(device()->screen[o], o == c.offset ? 0x5a : 0) << c.rule << " at " << o;
    EXPECT_EQ(get_pixel(c.x, c.y), 0x5a) << c.rule;
  }
}

TEST_F(VgaTest, DacWritesMaskToSixBitsAndWrapPastEntry255) {
  enter_graphics_mode();
  dac_write_index(255);
  const uint8_t values[6] = {1, 64, 0xff, 4, 5, 6};
  for (uint8_t v : values) dac_write_data(v);
  EXPECT_EQ(palette_entry(255)[0], 1);
  EXPECT_EQ(palette_entry(255)[1], 0) << "64 keeps only its low 6 bits";
  EXPECT_EQ(palette_entry(255)[2], 63);
  EXPECT_EQ(palette_entry(0)[0], 4) << "after entry 255 comes entry 0";
  EXPECT_EQ(palette_entry(0)[1], 5);
  EXPECT_EQ(palette_entry(0)[2], 6);
  dac_write_index(7);  // a new index starts over at red
  dac_write_data(9);
  EXPECT_EQ(palette_entry(7)[0], 9);
}

TEST_F(VgaTest, DacBlockWritesAreDataWritesInTurn) {
  const uint8_t values[8] = {0xFF, 0x40, 0x81, 0x07, 0xFC, 0x3F, 0x00, 0xC3};
  for (int shift : {0, 2}) {
    SCOPED_TRACE(shift);
    std::vector<uint8_t> by_one;
    for (bool block : {false, true}) {
      vemo::platform::use_local_device();
      enter_graphics_mode();
      dac_write_index(254);
      dac_write_data(5);  // the block starts at green, and wraps past 255
      if (block) {
        dac_write_block(values, 8, shift);
      } else {
        for (uint8_t v : values) dac_write_data(static_cast<uint8_t>(v >> shift));
      }
      dac_write_data(1);  // and leaves the index and the component where they were
      std::vector<uint8_t> palette = vemo::testkit::palette_bytes();
      if (!block) by_one = palette;
      else EXPECT_EQ(palette, by_one);
    }
  }
}

TEST_F(VgaTest, ModeSetsAndTheBiosByte) {
  EXPECT_EQ(display_mode(), kModeText);
  device()->screen[100] = 7;
  enter_graphics_mode();
  EXPECT_EQ(display_mode(), kMode13h);
  EXPECT_EQ(bios_video_mode(), kMode13h);
  EXPECT_EQ(visible_screen(), std::vector<uint8_t>(64000, 0));
  EXPECT_EQ(std::vector<uint8_t>(palette_entry(0), palette_entry(0) + 768),
            std::vector<uint8_t>(kDefaultPalette.begin(), kDefaultPalette.end()));

  put_pixel(10, 10, 3);
  dac_write_index(1);
  dac_write_data(63);
  mark_bios_text_mode();
  EXPECT_EQ(display_mode(), kMode13h) << "only the BIOS byte changes";
  EXPECT_EQ(bios_video_mode(), kModeText);
  EXPECT_EQ(get_pixel(10, 10), 3);
  EXPECT_EQ(palette_entry(1)[0], 63);

  set_video_mode(0x1013);  // only the low byte counts
  EXPECT_EQ(display_mode(), kMode13h);
  EXPECT_EQ(get_pixel(10, 10), 0);
  enter_text_mode();
  EXPECT_EQ(display_mode(), kModeText);
  EXPECT_EQ(bios_video_mode(), kModeText);
}

TEST_F(VgaTest, DefaultPaletteIsTheBiosTable) {
  struct Entry {
    int index;
    uint8_t r, g, b;
  } entries[] = {
      {0, 0, 0, 0},        {1, 0, 0, 42},       {6, 42, 21, 0},      {15, 63, 63, 63},
      {16, 0, 0, 0},       {31, 63, 63, 63},    {32, 0, 0, 63},      {40, 63, 0, 0},
      {44, 63, 63, 0},     {48, 0, 63, 0},      {55, 0, 16, 63},     {56, 31, 31, 63},
      {104, 0, 0, 28},     {176, 0, 0, 16},     {247, 11, 12, 16},   {248, 0, 0, 0},
      {255, 0, 0, 0},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(kDefaultPalette[e.index * 3], e.r) << e.index;
    EXPECT_EQ(kDefaultPalette[e.index * 3 + 1], e.g) << e.index;
    EXPECT_EQ(kDefaultPalette[e.index * 3 + 2], e.b) << e.index;
  }
}

TEST_F(VgaTest, ClearScreenLeavesPaletteAndHiddenBytes) {
  enter_graphics_mode();
  screen_fill(0, 65536, 9);
  dac_write_index(0);
  dac_write_data(20);
  clear_screen();
  EXPECT_EQ(visible_screen(), std::vector<uint8_t>(64000, 0));
  EXPECT_EQ(device()->screen[64000], 9);
  EXPECT_EQ(palette_entry(0)[0], 20);
}

TEST_F(VgaTest, VirtualClockCountsOnlyWaits) {
  enter_graphics_mode();
  for (int i = 0; i < 1000; ++i) put_pixel(1, 1, 1);
  EXPECT_EQ(retrace_count(), 0u) << "native speed charges nothing";
  for (int i = 0; i < 70; ++i) wait_retrace();
  EXPECT_EQ(retrace_count(), 70u);
}

TEST_F(VgaTest, RealClockNeverReturnsBeforeTheRetraceIsDue) {
  // How late a wait returns depends on the machine's load, so only what the
  // clock promises is checked: a wait never returns before the deadline of
  // the retrace it reports, and every wait makes at least one retrace pass.
  device()->clock = vemo::platform::Clock::Real;
  wait_retrace();  // starts the epoch
  uint64_t before = retrace_count();
  for (int i = 0; i < 14; ++i) {
    wait_retrace();
    int64_t now = vemo::platform::monotonic_ns();
    uint64_t tick = retrace_count();
    EXPECT_GT(tick, before);
    EXPECT_GE(now, device()->epoch_ns + static_cast<int64_t>(tick) * vemo::platform::kRetracePeriodNs)
        << "retrace " << tick << " reported before it was due";
    before = tick;
  }
}

TEST_F(VgaTest, SpeedChargesEveryAccessAndSplitsBlocks) {
  enter_graphics_mode();
  device()->speed = 100;
  std::vector<uint64_t> ticks_seen;
  for (int i = 0; i < 99; ++i) put_pixel(0, 0, 1);
  EXPECT_EQ(retrace_count(), 0u);
  put_pixel(0, 0, 1);  // the 100th access is carried out, then a retrace
  EXPECT_EQ(retrace_count(), 1u);
  Screen[5] ^= 4;  // read-modify-write: two accesses
  EXPECT_EQ(device()->cost_count, 2);
  wait_retrace();
  EXPECT_EQ(device()->cost_count, 0) << "a wait restarts the count";
  uint64_t before = retrace_count();
  clear_screen();  // 64000 accesses: 640 retraces
  EXPECT_EQ(retrace_count(), before + 640);
  enter_graphics_mode();
  EXPECT_EQ(device()->cost_count, 0) << "a mode set costs nothing";
}

}  // namespace

namespace {

// Whether a retrace after the operation publishes a new picture or a repeat
// of the one before: everything that writes Screen, the DAC or the mode is
// a new picture; reads are not.
TEST_F(VgaTest, OnlyWritesMakeANewFrame) {
  using vemo::platform::next_frame;
  using vemo::platform::release_frame;
  struct Case {
    const char* operation;
    void (*run)();
    bool new_picture;
  } cases[] = {
      {"put_pixel", [] { put_pixel(3, 3, 1); }, true},
      {"Screen[o] ^= 4", [] { Screen[7] ^= 4; }, true},
      {"screen_fill", [] { screen_fill(0, 10, 2); }, true},
      {"screen_write_block", [] { const uint8_t b[3] = {1, 2, 3}; screen_write_block(100, b, 3); }, true},
      {"clear_screen", [] { clear_screen(); }, true},
      {"dac_write_data", [] { dac_write_index(4); dac_write_data(1); }, true},
      {"enter_graphics_mode", [] { enter_graphics_mode(); }, true},
      {"get_pixel", [] { (void)get_pixel(3, 3); }, false},
      {"screen_read_block", [] { uint8_t b[4]; screen_read_block(0, b, 4); }, false},
      {"dac_write_index alone", [] { dac_write_index(9); }, false},
      {"mark_bios_text_mode", [] { mark_bios_text_mode(); }, false},
  };
  device()->consumer_attached = 1;
  enter_graphics_mode();
  for (const Case& c : cases) {
    wait_retrace();  // publishes whatever came before
    release_frame(device());
    c.run();
    wait_retrace();
    const vemo::platform::Frame* f = next_frame(device());
    ASSERT_NE(f, nullptr) << c.operation;
    EXPECT_EQ(f->repeat, c.new_picture ? 0 : 1) << c.operation;
    release_frame(device());
  }
}

}  // namespace

namespace {

constexpr uint32_t kLength = 6000;

// At every retrace the published frame is the display as it stands, however
// the retraces that a block operation's own accesses make pass fall across
// it: the frame shows the block as far as it got, and the retrace after it
// shows all of it. And a block operation, charged in one step where the
// budget allows, shows at every retrace what its byte-by-byte form shows.
TEST_F(VgaTest, EveryRetracePublishesTheDisplayAsItStands) {
  static const std::vector<uint8_t> source = [] {
    std::vector<uint8_t> b(kLength);
    for (uint32_t i = 0; i < kLength; ++i) b[i] = static_cast<uint8_t>(i % 251);  // never FFh
    return b;
  }();
  using Run = void (*)(uint16_t offset);
  struct Operation {
    const char* name;
    uint32_t length;  // accesses it makes
    bool placed;      // it writes at the offset it is given
    Run run;
    Run by_byte;      // the same through Screen[o], or null
  } operations[] = {
      {"clear_screen", 64000, false, [](uint16_t) { clear_screen(); },
       [](uint16_t) {
         for (uint32_t i = 0; i < 64000; ++i) Screen[static_cast<uint16_t>(i)] = 0;
       }},
      {"screen_fill", kLength, true, [](uint16_t o) { screen_fill(o, kLength, 0x42); },
       [](uint16_t o) {
         for (uint32_t i = 0; i < kLength; ++i) Screen[static_cast<uint16_t>(o + i)] = 0x42;
       }},
      {"screen_write_block", kLength, true, [](uint16_t o) { screen_write_block(o, source.data(), kLength); },
       [](uint16_t o) {
         for (uint32_t i = 0; i < kLength; ++i) Screen[static_cast<uint16_t>(o + i)] = source[i];
       }},
      {"screen_fread", kLength, true,
       [](uint16_t o) {
         std::FILE* f = vemo::testkit::memory_stream(source);
         ASSERT_EQ(screen_fread(o, kLength, f), kLength);
         std::fclose(f);
       },
       [](uint16_t o) {
         for (uint32_t i = 0; i < kLength; ++i) Screen[static_cast<uint16_t>(o + i)] = source[i];
       }},
      // 40 x 75 bytes, each read and written: kLength accesses.
      {"screen_add_rect", kLength, true, [](uint16_t o) { screen_add_rect(o, 40, 75, 3); },
       [](uint16_t o) {
         for (int r = 0; r < 75; ++r)
           for (int c = 0; c < 40; ++c) Screen[static_cast<uint16_t>(o + r * 320 + c)] += 3;
       }},
      {"byte by byte", kLength, true,
       [](uint16_t o) {
         for (uint32_t i = 0; i < kLength; ++i) Screen[static_cast<uint16_t>(o + i)] = source[i];
       },
       nullptr},
  };
  // Where the budget cuts it: the speed is a part of the operation's length
  // (length * num / den + add accesses a retrace), and the operation starts
  // with the whole budget, one access of it, or (to be cut where it wraps)
  // exactly the bytes up to the end of the window.
  enum class Left { Whole, OneAccess, UpToWindowEnd };
  struct Cut {
    const char* where;
    int64_t num, den, add;
    Left left;
    uint64_t retraces;  // retraces its own accesses make pass
  } cuts[] = {
      {"not cut", 1, 1, 1, Left::Whole, 0},
      {"cut once", 2, 3, 0, Left::Whole, 1},
      {"cut several times", 1, 5, 7, Left::Whole, 4},
      {"the budget ends with its last byte", 1, 4, 0, Left::Whole, 4},
      {"cut after its first byte", 2, 3, 0, Left::OneAccess, 2},
      {"cut where it wraps past the end of the window", 2, 1, 0, Left::UpToWindowEnd, 1},
  };
  struct Seen {
    std::vector<std::string> crcs;  // of the frame published at each retrace
    std::vector<uint8_t> window;    // all 65536 bytes afterwards
  };
  for (const Operation& op : operations) {
    for (const Cut& cut : cuts) {
      const bool wraps = cut.left == Left::UpToWindowEnd;
      if (wraps && !op.placed) continue;
      SCOPED_TRACE(std::string(op.name) + ", " + cut.where);
      auto watch = [&](Run run) {
        vemo::platform::use_local_device();
        enter_graphics_mode();
        for (uint32_t i = 0; i < 65536; ++i) device()->screen[i] = static_cast<uint8_t>(0xFF - i % 7);
        vemo::testkit::PublishedFrames frames;
        wait_retrace();
        const int64_t speed = static_cast<int64_t>(op.length) * cut.num / cut.den + cut.add;
        const int64_t left = cut.left == Left::Whole ? speed : cut.left == Left::OneAccess ? 1 : op.length / 2;
        device()->speed = speed;
        device()->cost_count = speed - left;
        const uint16_t offset = wraps ? static_cast<uint16_t>(65536 - op.length / 2) : 100;
        const uint64_t before = retrace_count();
        run(offset);
        EXPECT_EQ(retrace_count() - before, cut.retraces) << "the table's cut";
        wait_retrace();
        EXPECT_EQ(frames.stale(), std::vector<std::string>{});
        Seen seen{{}, std::vector<uint8_t>(device()->screen, device()->screen + 65536)};
        for (const auto& r : frames.retraces()) seen.crcs.push_back(r.pixels_crc);
        return seen;
      };
      const Seen block = watch(op.run);
      if (op.by_byte) {
        const Seen bytes = watch(op.by_byte);
        EXPECT_EQ(block.crcs, bytes.crcs) << "the frames of the byte-by-byte form";
        EXPECT_TRUE(block.window == bytes.window) << "the window after the byte-by-byte form";
      }
    }
  }
}

}  // namespace
