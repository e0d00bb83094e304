// What the viewer sees of pictures and animations at costed speeds: every
// retrace shows the display as it stands, and once a picture or an
// animation frame is drawn, every retrace it is held for shows all of it,
// although the retraces that its drawing made pass cut its blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "display/vga.h"
#include "fixtures/fixture_show.h"
#include "formats/fli.h"
#include "formats/pcx.h"
#include "platform/device.h"
#include "testkit/testkit.h"

using vemo::fixtures::Pixels;
using vemo::platform::device;

namespace {

class FramesAtSpeedTest : public vemo::testkit::DisplayTest {};

// A busy picture with no pixel of index 0, and one that is black below row 60.
Pixels busy_picture() {
  Pixels p(vemo::fixtures::kPixels);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * 31 + i / 320) % 255 + 1);
  return p;
}
Pixels top_band() {
  Pixels p(vemo::fixtures::kPixels, 0);
  for (size_t i = 0; i < 60 * 320; ++i) p[i] = static_cast<uint8_t>(i % 7 + 3);
  return p;
}

vemo::fixtures::Palette grey_palette() {
  vemo::fixtures::Palette p{};
  for (int i = 0; i < 256; ++i) p[i * 3] = p[i * 3 + 1] = p[i * 3 + 2] = static_cast<uint8_t>(i / 4);
  return p;
}

TEST_F(FramesAtSpeedTest, EveryHeldRetraceShowsTheWholePicture) {
  using namespace vemo::fixtures;
  const Pixels busy = busy_picture();
  const Pixels band = top_band();
  const Pixels black(kPixels, 0);
  struct Case {
    const char* what;
    bool animation;              // else a PCX picture, then `held` waits
    std::vector<uint8_t> file;
    int64_t speed;
    Pixels last;                 // what the last drawing leaves
    int held;                    // the retraces at the end that show it
  } cases[] = {
      {"one COPY frame at the vintage speed, held three retraces", true,
       encode_fli({{fli_color_chunk(grey_palette()), fli_copy_chunk(busy)}}, 3), vemo::platform::kSpeedVintage, busy,
       3},
      {"a frame of BLACK then LC after a COPY frame", true,
       encode_fli({{fli_copy_chunk(busy)}, {fli_black_chunk(), fli_lc_chunk(black, band)}}, 4), 30000, band, 4},
      {"BLACK frames cut several times", true, encode_fli({{fli_copy_chunk(busy)}, {fli_black_chunk()}}, 2), 4000,
       black, 2},
      {"a picture at the vintage speed: the clearing, then the pixels", false,
       encode_pcx(busy, to_file_palette(grey_palette())), vemo::platform::kSpeedVintage, busy, 3},
      {"a picture at 30000", false, encode_pcx(band, to_file_palette(grey_palette())), 30000, band, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vemo::platform::use_local_device();
    enter_graphics_mode();
    for (uint16_t o = 0; o < 64000; o += 3) device()->screen[o] = 0xEE;  // something shown before
    vemo::testkit::PublishedFrames frames;
    wait_retrace();
    device()->speed = c.speed;
    vemo::testkit::TempDir dir;
    dir.write("data", c.file);
    if (c.animation) {
      play_animation(1, "data");
    } else {
      std::FILE* f = std::fopen("data", "rb");
      ASSERT_NE(f, nullptr);
      show_picture(f);
      std::fclose(f);
      for (int i = 0; i < c.held; ++i) wait_retrace();
    }
    EXPECT_EQ(frames.stale(), std::vector<std::string>{});
    ASSERT_EQ(vemo::testkit::visible_screen(), c.last);
    const auto& seen = frames.retraces();
    ASSERT_GT(seen.size(), static_cast<size_t>(c.held));
    const std::string whole = vemo::testkit::crc32_hex(c.last.data(), c.last.size());
    for (size_t i = seen.size() - static_cast<size_t>(c.held); i < seen.size(); ++i)
      EXPECT_EQ(seen[i].pixels_crc, whole) << "retrace " << seen[i].tick << " of the hold";
  }
}

}  // namespace
