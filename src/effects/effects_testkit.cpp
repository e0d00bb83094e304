/*
 * Prepares the picture files, buffers and graphics mode an effect needs, then measures what the
 * effect does. SetUp supplies BackBuffer and BlockOrder only where they are null. RetraceWatch
 * reaches a test's function through observe, and the counting helpers work from generator states
 * or the retrace count.
 */
#include "effects/effects_testkit.h"

#include <cstdio>
#include <vector>

#include "fixture_show.h"
#include "main/title.h"
#include "display/vga.h"
#include "platform/retrace.h"

namespace vemo::effects_test {

namespace {

// At namespace scope because BackBuffer and BlockOrder keep pointing into these vectors after a
// test's fixture is destroyed.
std::vector<uint8_t> test_back_buffer;
std::vector<uint8_t> test_block_order;

void observe(const platform::DeviceState& d, void* user) {
  (*static_cast<std::function<void(const platform::DeviceState&)>*>(user))(d);
}

}  // namespace

void EffectsTest::SetUp() {
  DisplayTest::SetUp();
  dir_ = std::make_unique<testkit::TempDir>();
  // The three pictures the effects load (the dot field's and the tile
  // scatter's backgrounds and the title), from the fixture show.
  fixtures::write_fixture_show(dir_->path());
  // The show frame allocates these at start-up; the dissolve goes in raster
  // order here.
  if (!BackBuffer) {
    test_back_buffer.assign(kBackBufferBytes, 0);
    BackBuffer = test_back_buffer.data();
  }
  if (!BlockOrder) {
    test_block_order.clear();
    for (int r = 0; r < 25; ++r)
      for (int c = 0; c < 40; ++c) {
        // Column before row, two bytes a block: block 41 is column 1, row 1, at bytes 82 and 83.
        test_block_order.push_back(static_cast<uint8_t>(c));
        test_block_order.push_back(static_cast<uint8_t>(r));
      }
    BlockOrder = test_block_order.data();
  }
  enter_graphics_mode();
}

void EffectsTest::TearDown() {
  dir_.reset();
  DisplayTest::TearDown();
}

void EffectsTest::expect_clean_end_without(const std::string& picture, void (*effect)()) {
  std::remove((dir_->path() + "/" + picture).c_str());
  testkit::StdoutCapture out;
  try {
    effect();
    ADD_FAILURE() << "the show went on without " << picture;
  } catch (const testkit::ProcessEnded& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_NE(out.take().find(picture), std::string::npos) << "the message names the file";
  EXPECT_EQ(display_mode(), kModeText);
}

RetraceWatch::RetraceWatch(std::function<void(const platform::DeviceState&)> on_retrace)
    : on_retrace_(std::move(on_retrace)) {
  // The observer holds the address of this member, so a copied or moved watch would leave it
  // pointing at the wrong object.
  platform::set_retrace_observer(observe, &on_retrace_);
}

RetraceWatch::~RetraceWatch() { platform::set_retrace_observer(nullptr, nullptr); }

int draws_between(uint32_t from, uint32_t to, int limit) {
  // Repeats the step of random_number, so both must change together. Equal states give 0, and 1 to
  // 22695478 gives 1.
  uint32_t s = from;
  for (int n = 0; n <= limit; ++n) {
    if (s == to) return n;
    s = s * 22695477u + 1u;
  }
  return -1;
}

uint64_t retraces_during(const std::function<void()>& fn) {
  const uint64_t before = retrace_count();
  fn();
  return retrace_count() - before;
}

}  // namespace vemo::effects_test
