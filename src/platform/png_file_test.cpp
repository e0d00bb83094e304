// The one PNG writer: what it writes, ffmpeg reads back as the same pixels
// (a palette PNG as the same indices and palette), and a file it cannot
// write is reported and leaves nothing behind.
#include "platform/png_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

// ffmpeg's decoding of a PNG as raw bytes in the given pixel format.
std::string ffmpeg_decode(const std::string& path, const char* pix_fmt) {
  std::string command = "ffmpeg -nostdin -v error -i " + path + " -f rawvideo -pix_fmt " + pix_fmt + " pipe:1";
  std::FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(PngFile, FfmpegReadsBackWhatWasWritten) {
  vemo::testkit::TempDir dir;
  const int w = 320, h = 200;
  // Every index, in an order no encoder would choose, over a palette whose
  // entries repeat (many blacks, two equal greys): the indices must stay.
  std::vector<uint8_t> indices(w * h), palette(768, 0), rgb(w * h * 3);
  for (int i = 0; i < w * h; ++i) indices[i] = static_cast<uint8_t>((i * 37 + i / w) & 255);
  for (int i = 0; i < 128; ++i)
    for (int c = 0; c < 3; ++c) palette[3 * i + c] = static_cast<uint8_t>(i * 2 + c * 40);
  for (int c = 0; c < 3; ++c) palette[3 * 200 + c] = palette[3 * 201 + c] = 128;
  for (int i = 0; i < w * h * 3; ++i) rgb[i] = static_cast<uint8_t>(i * 7 / 3);
  struct Case {
    const char* rule;
    const uint8_t* pixels;
    const uint8_t* palette;
    const char* pix_fmt;
    std::string want;
  };
  std::string want_pal8(indices.begin(), indices.end());
  for (int i = 0; i < 256; ++i) {
    // ffmpeg gives the palette after the pixels as B, G, R, A.
    want_pal8 += static_cast<char>(palette[3 * i + 2]);
    want_pal8 += static_cast<char>(palette[3 * i + 1]);
    want_pal8 += static_cast<char>(palette[3 * i]);
    want_pal8 += static_cast<char>(255);
  }
  const Case cases[] = {
      {"a palette PNG keeps its indices and its palette", indices.data(), palette.data(), "pal8", want_pal8},
      {"a colour PNG keeps its colours", rgb.data(), nullptr, "rgb24", std::string(rgb.begin(), rgb.end())},
  };
  for (const auto& c : cases) {
    std::string error;
    ASSERT_TRUE(vemo::platform::write_png_file("out.png", {w, h, c.pixels, c.palette}, &error)) << c.rule << error;
    std::string got = ffmpeg_decode("out.png", c.pix_fmt);
    ASSERT_EQ(got.size(), c.want.size()) << c.rule;
    EXPECT_TRUE(got == c.want) << c.rule;
    EXPECT_FALSE(std::filesystem::exists("out.png.part")) << c.rule;
  }
}

TEST(PngFile, AFileThatCannotBeWrittenIsReportedAndLeavesNothing) {
  vemo::testkit::TempDir dir;
  std::vector<uint8_t> rgb(4 * 4 * 3, 9);
  std::string error;
  EXPECT_FALSE(vemo::platform::write_png_file("no/such/dir/out.png", {4, 4, rgb.data(), nullptr}, &error));
  EXPECT_FALSE(error.empty());
  std::filesystem::create_directory("taken.png");  // a directory in the way of the name
  error.clear();
  EXPECT_FALSE(vemo::platform::write_png_file("taken.png", {4, 4, rgb.data(), nullptr}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(std::filesystem::exists("taken.png.part"));
}

}  // namespace
