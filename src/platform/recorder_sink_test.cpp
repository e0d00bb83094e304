// The recorder: every frame handed to it comes out of the video file, in
// order, at the retrace rate; the file appears only when the recording
// succeeded; the music is muxed in when there is some.
#include "platform/recorder_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace vemo::platform {
namespace {

Frame numbered_frame(uint64_t tick) {
  Frame f{};
  f.tick = tick;
  f.mode = 0x13;
  for (int i = 0; i < 256; ++i) {
    f.palette[i * 3] = static_cast<uint8_t>(i / 4);
    f.palette[i * 3 + 1] = static_cast<uint8_t>((i * 7) & 63);
    f.palette[i * 3 + 2] = static_cast<uint8_t>(63 - i / 4);
  }
  for (int o = 0; o < 64000; ++o) f.pixels[o] = static_cast<uint8_t>(o / 320 + o % 320 + tick * 13);
  return f;
}

// The frame as RGB, the way the recorder widens the palette.
std::vector<uint8_t> rgb_of(const Frame& f) {
  std::vector<uint8_t> rgb(64000 * 3);
  for (int o = 0; o < 64000; ++o)
    for (int c = 0; c < 3; ++c) {
      uint8_t v = f.palette[f.pixels[o] * 3 + c];
      rgb[o * 3 + c] = static_cast<uint8_t>((v << 2) | (v >> 4));
    }
  return rgb;
}

std::string run(const std::string& cmd) {
  std::string out;
  testkit::shell(cmd, &out);
  return out;
}

TEST(RecorderSink, LosslessFileHoldsEveryFrameExactly) {
  testkit::TempDir dir;
  RecorderOptions options;
  options.path = dir.path() + "/run.mkv";
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  constexpr int kFrames = 25;
  for (int t = 1; t <= kFrames; ++t) ASSERT_TRUE(sink->frame(numbered_frame(t)));
  sink->finish();

  std::string count = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,r_frame_rate,width,height,sample_aspect_ratio -of default=nw=1 " + options.path);
  EXPECT_NE(count.find("nb_read_frames=25"), std::string::npos) << count;
  // Matroska keeps time in milliseconds, so the rate comes back rounded.
  auto rate_at = count.find("r_frame_rate=");
  ASSERT_NE(rate_at, std::string::npos) << count;
  double num = std::atof(count.c_str() + rate_at + 13);
  double den = std::atof(count.c_str() + count.find('/', rate_at) + 1);
  EXPECT_NEAR(num / den, 70.086, 0.001) << count;
  EXPECT_NE(count.find("width=320"), std::string::npos) << count;
  EXPECT_NE(count.find("sample_aspect_ratio=5:6"), std::string::npos) << count;

  std::string raw = dir.path() + "/frames.rgb";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -i " + options.path + " -f rawvideo -pix_fmt rgb24 " + raw).c_str()), 0);
  auto decoded = testkit::read_file(raw);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames) * 64000 * 3);
  for (int t = 1; t <= kFrames; ++t) {
    auto expect = rgb_of(numbered_frame(t));
    ASSERT_TRUE(std::equal(expect.begin(), expect.end(), decoded.begin() + (t - 1) * 64000 * 3)) << "frame " << t;
  }
  EXPECT_TRUE(testkit::read_file(options.path + ".part.mkv").empty()) << "no temporary file is left";
}

TEST(RecorderSink, EnlargedFramesAreSharpBlocksOfTheVgaPixels) {
  testkit::TempDir dir;
  RecorderOptions options;
  options.path = dir.path() + "/big.mkv";
  options.scale = 2;
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  for (int t = 1; t <= 3; ++t) sink->frame(numbered_frame(t));
  sink->finish();
  std::string raw = dir.path() + "/big.rgb";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -i " + options.path + " -f rawvideo -pix_fmt rgb24 " + raw).c_str()), 0);
  auto decoded = testkit::read_file(raw);
  ASSERT_EQ(decoded.size(), 3u * 640 * 400 * 3);
  auto expect = rgb_of(numbered_frame(2));
  const uint8_t* second = decoded.data() + 640 * 400 * 3;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x)
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(second[((2 * y + dy) * 640 + 2 * x + dx) * 3 + c], expect[(y * 320 + x) * 3 + c])
                << "VGA pixel " << x << "," << y;
}

TEST(RecorderSink, Mp4IsH264WithTheMusicAsLongAsTheVideo) {
  testkit::TempDir dir;
  // Half a second of a tone, shorter than the video: padded to its length.
  std::string wav = dir.path() + "/music.wav";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=0.5 -ac 2 -ar 44100 " + wav).c_str()), 0);
  RecorderOptions options;
  options.path = dir.path() + "/run.mp4";
  options.audio_path = wav;
  options.scale = 1;
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  for (int t = 1; t <= 140; ++t) sink->frame(numbered_frame(t));  // two seconds
  sink->finish();
  std::string probe = run("ffprobe -v error -show_entries stream=codec_name,duration -of default=nw=1 " + options.path);
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  // Both streams last 140 / 70.086 = 2.0 seconds (AAC frames round it up a little).
  std::vector<double> durations;
  for (size_t p = probe.find("duration="); p != std::string::npos; p = probe.find("duration=", p + 1))
    durations.push_back(std::atof(probe.c_str() + p + 9));
  ASSERT_EQ(durations.size(), 2u) << probe;
  for (double d : durations) EXPECT_NEAR(d, 140 / 70.086, 0.05) << probe;
}

TEST(RecorderSink, FailedRecordingLeavesNoFile) {
  testkit::TempDir dir;
  RecorderOptions options;
  options.path = dir.path() + "/run.mkv";
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  sink->finish();  // no frame at all
  EXPECT_TRUE(sink->failed()) << "the host fails the run";
  EXPECT_TRUE(testkit::read_file(options.path).empty());
  EXPECT_TRUE(testkit::read_file(options.path + ".part.mkv").empty());
}

TEST(RecorderSink, EncoderFollowsTheExtension) {
  EXPECT_NE(encoder_arguments_for("a.mp4").find("libx264"), std::string::npos);
  EXPECT_NE(encoder_arguments_for("A.MOV").find("libx264"), std::string::npos);
  EXPECT_NE(encoder_arguments_for("a.mkv").find("ffv1"), std::string::npos);
  EXPECT_EQ(encoder_arguments_for("a.webm"), "") << "ffmpeg's own choice for the format";
  EXPECT_EQ(default_scale_for("a.mp4"), 3);
  EXPECT_EQ(default_scale_for("a.mkv"), 1);
}

}  // namespace
}  // namespace vemo::platform
