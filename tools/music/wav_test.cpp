// WAV files for the recorder, and where each retrace falls in them.
#include "music/wav.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace vemo::music {
namespace {

// The top byte is widened before its shift, since a value of 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

TEST(SampleAtTick, IsTheFirstFrameAtOrAfterTheRetrace) {
  // frame = floor(tick * 44100 * 800 * 449 / 25175000), worked out by hand.
  struct Case {
    uint64_t tick;
    int64_t frame;
    const char* rule;
  } cases[] = {
      {0, 0, "retrace 0 is frame 0"},
      {1, 629, "44100 / 70.086 = 629.2 frames a retrace, rounded down"},
      {5035, 3168144, "5035 retraces are exactly 3168144 frames: no rounding at all"},
      {70086, 44099809, "70086 retraces are 999.9957 s, not quite 1000"},
      {42052, 26460137, "ten minutes of retraces"},
      {10000000, 6292242303LL, "a long run does not overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_at_tick(c.tick), c.frame) << c.rule;
  // Never two retraces on one frame, and never a gap of more than 630 frames.
  for (uint64_t t = 0; t < 20000; ++t) {
    // The exact ratio is 629 + 1129/5035, so rounding down gives steps of 629 or 630, with 1129 of
    // the longer ones in every 5035 ticks.
    int64_t step = sample_at_tick(t + 1) - sample_at_tick(t);
    ASSERT_TRUE(step == 629 || step == 630) << "tick " << t;
  }
}

TEST(WavWriter, WritesAStandardHeaderAndTheFrames) {
  testkit::TempDir dir;
  WavWriter w;
  ASSERT_TRUE(w.open("out.wav"));
  EXPECT_FALSE(std::filesystem::exists("out.wav")) << "the file appears only when complete";
  // One pair of small values and one pair of extremes show sign and byte order: -1 is stored as ff
  // ff, 32767 as ff 7f and -32768 as 00 80.
  const int16_t frames[] = {1, -1, 32767, -32768};
  ASSERT_TRUE(w.write(frames, 2));
  ASSERT_TRUE(w.write_silence(3));
  ASSERT_TRUE(w.finish());
  std::vector<uint8_t> b = testkit::read_file("out.wav");
  // Two written frames and three silent ones make 20 data bytes after the header. A wrong size
  // stops the test here, before the fixed offsets below are read.
  ASSERT_EQ(b.size(), 44u + 5 * 4);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u16(b, 20), 1) << "PCM";
  EXPECT_EQ(u16(b, 22), 2) << "stereo";
  EXPECT_EQ(u32(b, 24), 44100u);
  EXPECT_EQ(u32(b, 28), 44100u * 4) << "bytes a second";
  EXPECT_EQ(u16(b, 32), 4) << "bytes a frame";
  EXPECT_EQ(u16(b, 34), 16) << "bits a sample";
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32(b, 40), 20u);
  const uint8_t data[] = {1, 0, 0xff, 0xff, 0xff, 0x7f, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.end()), std::vector<uint8_t>(data, data + 20))
      << "little-endian samples, left first";
  EXPECT_EQ(std::filesystem::directory_iterator(".")->path().filename(), "out.wav") << "no temporary left";
}

TEST(WavWriter, AnUnfinishedFileLeavesNothingBehind) {
  testkit::TempDir dir;
  {
    // The inner block ends the writer's life without finish(), so its destructor has removed the
    // temporary file before the directory is examined.
    WavWriter w;
    ASSERT_TRUE(w.open("out.wav"));
    ASSERT_TRUE(w.write_silence(100));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WavWriter, ReportsADirectoryThatDoesNotExist) {
  WavWriter w;
  EXPECT_FALSE(w.open("/nonexistent-dir/out.wav"));
  // The message names the requested target, although the file that could not be created was the
  // temporary one.
  EXPECT_NE(w.error().find("cannot create /nonexistent-dir/out.wav"), std::string::npos) << w.error();
}

}  // namespace
}  // namespace vemo::music
