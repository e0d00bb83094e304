// The pictures the kit writes, read by the show's own loaders: Screen (or
// the back buffer) and the palette end up exactly as the kit was given them.
#include <gtest/gtest.h>

#include "formats/pcx.h"
#include "picture.h"
#include "quantise.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace vemo::kit {
namespace {

class PictureLoaderRoundTrip : public testkit::DisplayTest {};

std::vector<IndexedImage> pictures() {
  std::vector<IndexedImage> all;
  for (int v = 0; v < 4; ++v) all.push_back(test::indexed_picture(v));
  all.push_back(quantise(test::gradient_picture(0), {}));
  return all;
}

TEST_F(PictureLoaderRoundTrip, ShowPictureShowsThePixelsAndPalette) {
  for (const auto& p : pictures()) {
    std::FILE* f = testkit::memory_stream(encode_pcx(p));
    ASSERT_NE(f, nullptr);
    show_picture(f);
    std::fclose(f);
    EXPECT_EQ(testkit::visible_screen(), p.pixels);
    Palette p6 = narrow(p.palette);
    EXPECT_EQ(testkit::palette_bytes(), std::vector<uint8_t>(p6.begin(), p6.end()));
  }
}

TEST_F(PictureLoaderRoundTrip, LoadPictureFillsTheBackBuffer) {
  std::vector<uint8_t> back(kPixels, 0xEE);
  for (const auto& p : pictures()) {
    std::FILE* f = testkit::memory_stream(encode_pcx(p));
    ASSERT_NE(f, nullptr);
    load_picture(f, back.data());
    std::fclose(f);
    EXPECT_EQ(back, p.pixels);
    EXPECT_EQ(testkit::visible_screen(), std::vector<uint8_t>(kPixels, 0));
  }
}

}  // namespace
}  // namespace vemo::kit
