// The recorder: every frame handed to it comes out of the video file, in
// order, at the retrace rate; the file appears only when the recording
// succeeded; the music is muxed in when there is some.
#include "platform/recorder_sink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// One encoder, or segments of 50 pictures joined: the music under the
// frames all the same.
TEST(RecorderSink, Mp4IsH264WithTheMusicAsLongAsTheVideo) {
  for (uint64_t segment_pictures : {0, 50}) {
    SCOPED_TRACE("segments of " + std::to_string(segment_pictures));
    testkit::TempDir dir;
    // Half a second of a tone, shorter than the video: padded to its length.
    std::string wav = dir.path() + "/music.wav";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=0.5 -ac 2 -ar 44100 " + wav).c_str()), 0);
    RecorderOptions options;
    options.path = dir.path() + "/run.mp4";
    options.audio_path = wav;
    options.scale = 1;
    options.segment_pictures = segment_pictures;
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
    EXPECT_EQ(run("ls -A " + dir.path()), "music.wav\nrun.mp4\n") << "no temporary file is left";
  }
}

// The pictures shown at each retrace of a run, as a string of letters: N a
// new picture, R a repeated frame (it carries only its tick and mode, and
// garbage where a picture would be), S a frame whose writes left the
// picture as it was, T text mode (black on the monitor).
std::vector<Frame> frames_of(const std::string& pattern, std::vector<std::vector<uint8_t>>* shown) {
  std::vector<Frame> frames;
  std::vector<uint8_t> picture;
  Frame last{};
  for (size_t i = 0; i < pattern.size(); ++i) {
    uint64_t tick = i + 1;
    Frame f = numbered_frame(tick);
    if (pattern[i] == 'R' || pattern[i] == 'S') {
      if (pattern[i] == 'S') f = last;
      f.tick = tick;
      f.repeat = pattern[i] == 'R';
      if (f.repeat) std::memset(f.pixels, 0x5A, sizeof f.pixels);
    } else if (pattern[i] == 'T') {
      f.mode = 0x03;
      std::memset(f.pixels, 0x41, sizeof f.pixels);
      picture.assign(64000 * 3, 0);
    }
    if (pattern[i] == 'N') picture = rgb_of(f);
    if (!f.repeat) last = f;
    frames.push_back(f);
    shown->push_back(picture);
  }
  return frames;
}

// The retraces' pictures decoded from a file, one a retrace: each picture
// decoded at its own time, and shown until the next one's, the last one to
// the file's end.
std::vector<std::vector<uint8_t>> decoded_retraces(const std::string& path, const std::string& dir) {
  std::vector<std::vector<uint8_t>> out;
  std::string times = run("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time:format=duration "
                          "-of csv " + path);
  std::vector<long> at;  // the retrace of each picture
  double duration = 0;
  for (const std::string& line : testkit::split_lines(times)) {
    if (line.rfind("frame,", 0) == 0)
      at.push_back(std::lround(std::atof(line.c_str() + 6) * 25175000 / 359200));
    else if (line.rfind("format,", 0) == 0)
      duration = std::atof(line.c_str() + 7);
  }
  std::string raw = dir + "/pictures.rgb";
  std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + path + " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " + raw;
  if (std::system(cmd.c_str()) != 0) return out;
  auto bytes = testkit::read_file(raw);
  if (bytes.size() != at.size() * 64000 * 3) return out;
  at.push_back(std::lround(duration * 25175000 / 359200));
  for (size_t i = 0; i + 1 < at.size(); ++i)
    for (long r = at[i]; r < at[i + 1]; ++r)
      out.emplace_back(bytes.begin() + i * 64000 * 3, bytes.begin() + (i + 1) * 64000 * 3);
  return out;
}

double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / a.size();
}

// A picture is encoded once and held: it is shown at every retrace until
// the next one, the last one to the run's end, so the file lasts the run.
// The file holds each new picture once, and the last again at the end when
// it was held there. Encoded in segments of two pictures each, a segment's
// last picture is also sent again where the next segment starts, when it
// was held there.
TEST(RecorderSink, EachRetraceShowsItsPictureAndTheFileLastsTheRun) {
  struct Case {
    const char* pattern;
    unsigned packets;            // in the H.264 file
    unsigned segmented_packets;  // in the H.264 file of segments of two pictures
  };
  const Case cases[] = {
      {"NNNN", 4, 4},
      {"NRRRRRRRRR", 2, 2},      // held to the end: sent again at the last retrace
      {"NRRNSSNRRN", 4, 5},      // a rewrite that changed nothing is no new picture
      {"NNTTTTNRRRRRRR", 5, 5},  // every text-mode frame shows the same black
      {"NRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRN", 2, 2},
  };
  struct Variant {
    const char* name;
    uint64_t segment_pictures;
  };
  const Variant variants[] = {{"run.mp4", 0}, {"run.mp4", 2}, {"run.mkv", 0}};
  for (const Case& c : cases) {
    for (const Variant& v : variants) {
      const char* name = v.name;
      SCOPED_TRACE(std::string(c.pattern) + " to " + name + " in segments of " + std::to_string(v.segment_pictures));
      testkit::TempDir dir;
      RecorderOptions options;
      options.path = dir.path() + "/" + name;
      options.scale = 1;
      options.segment_pictures = v.segment_pictures;
      std::string error;
      auto sink = open_recorder_sink(options, &error);
      ASSERT_TRUE(sink) << error;
      std::vector<std::vector<uint8_t>> shown;
      for (const Frame& f : frames_of(c.pattern, &shown)) sink->frame(f);
      testing::internal::CaptureStderr();
      sink->finish();
      std::string said = testing::internal::GetCapturedStderr();
      ASSERT_FALSE(sink->failed()) << said;
      size_t retraces = shown.size();
      bool lossless = std::string(name) == "run.mkv";

      std::string probe = run("ffprobe -v error -count_packets -select_streams v:0 -show_entries "
                              "stream=nb_read_packets,duration:format=duration -of default=nw=1 " + options.path);
      // The lossless file has every retrace.
      unsigned expect_packets = lossless ? retraces : v.segment_pictures ? c.segmented_packets : c.packets;
      EXPECT_NE(probe.find("nb_read_packets=" + std::to_string(expect_packets) + "\n"), std::string::npos) << probe;
      // The video stream's length; Matroska tells only the file's, in milliseconds.
      auto at = probe.find("duration=");
      if (probe.compare(at, 12, "duration=N/A") == 0) at = probe.find("duration=", at + 1);
      ASSERT_NE(at, std::string::npos) << probe;
      EXPECT_NEAR(std::atof(probe.c_str() + at + 9), retraces / 70.086, lossless ? 0.0015 : 0.0001) << probe;

      EXPECT_EQ(run("ls -A " + dir.path()), std::string(name) + "\n") << "no temporary file is left";
      auto decoded = decoded_retraces(options.path, dir.path());
      ASSERT_EQ(decoded.size(), retraces);
      for (size_t i = 0; i < retraces; ++i) {
        double right = mean_difference(decoded[i], shown[i]);
        if (lossless) {
          ASSERT_EQ(right, 0) << "retrace " << i + 1;
          continue;
        }
        // Lossy, but nearer to its own picture than to any other.
        for (size_t j = 0; j < retraces; ++j) {
          if (shown[j] != shown[i] && (j == 0 || shown[j] != shown[j - 1])) {
            ASSERT_LT(right, mean_difference(decoded[i], shown[j])) << "retrace " << i + 1 << " shows retrace " << j + 1;
          }
        }
      }
    }
  }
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

// What a player reads from a file of each format the recorder offers.
TEST(RecorderSink, EachFormatPlaysAt4To3WithTheFramesAsGiven) {
  struct Case {
    const char* name;
    const char* codec;
    int width, height;  // at the default enlargement
  };
  const Case cases[] = {
      {"run.mp4", "h264", 960, 600},
      {"RUN.MOV", "h264", 960, 600},
      {"run.m4v", "h264", 960, 600},
      {"run.mkv", "ffv1", 320, 200},
  };
  testkit::TempDir dir;
  for (const Case& c : cases) {
    RecorderOptions options;
    options.path = dir.path() + "/" + c.name;
    options.scale = 0;  // by the format
    std::string error;
    auto sink = open_recorder_sink(options, &error);
    ASSERT_TRUE(sink) << c.name << ": " << error;
    for (int t = 1; t <= 5; ++t) sink->frame(numbered_frame(t));
    testing::internal::CaptureStderr();
    sink->finish();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sink->failed()) << c.name << ": " << said;
    std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=codec_name,width,height,sample_aspect_ratio,nb_read_frames -of default=nw=1 " +
                            options.path);
    EXPECT_NE(probe.find(std::string("codec_name=") + c.codec), std::string::npos) << c.name << ": " << probe;
    EXPECT_NE(probe.find("width=" + std::to_string(c.width) + "\n"), std::string::npos) << c.name << ": " << probe;
    EXPECT_NE(probe.find("height=" + std::to_string(c.height) + "\n"), std::string::npos) << c.name << ": " << probe;
    EXPECT_NE(probe.find("sample_aspect_ratio=5:6"), std::string::npos) << c.name << ": " << probe;
    EXPECT_NE(probe.find("nb_read_frames=5"), std::string::npos) << c.name << ": " << probe;
  }
}

// A format it cannot record well, or a destination it cannot write, is
// refused before a single frame, with what would work.
TEST(RecorderSink, RefusesWhatItCannotRecordBeforeTheFirstFrame) {
  testkit::TempDir dir;
  std::string file_not_dir = dir.path() + "/plain";
  dir.write("plain", "x");
  mkdir((dir.path() + "/shows.mkv").c_str(), 0755);
  struct Case {
    std::string path;
    std::string said;  // in the reason
  };
  const Case cases[] = {
      {dir.path() + "/run.gif", "GIF cannot show 70 frames a second; record to .mp4"},
      {dir.path() + "/run.webm", "not a format vemo-play records; record to .mp4"},
      {dir.path() + "/run", "record to .mp4, .mov or .m4v (H.264) or .mkv"},
      {"/nonexistent/x.mp4", "cannot record to /nonexistent/x.mp4: No such file or directory"},
      {file_not_dir + "/x.mkv", "Not a directory"},
      {dir.path() + "/shows.mkv", "it is a directory"},
  };
  for (const Case& c : cases) {
    RecorderOptions options;
    options.path = c.path;
    std::string error;
    EXPECT_FALSE(open_recorder_sink(options, &error)) << c.path;
    EXPECT_NE(error.find(c.said), std::string::npos) << c.path << ": " << error;
  }
  EXPECT_EQ(run("ls -A " + dir.path()), "plain\nshows.mkv\n") << "nothing is left behind";
}

// Runs with a stand-in ffmpeg first on PATH while it lives. Asked for its
// version (the recorder tries it before the first frame), it is the real
// one; the script stands in for the encoder. The files it is given come as
// "file:PATH".
// (The same for ffprobe, when named.)
class StandInFfmpeg {
 public:
  StandInFfmpeg(const std::string& dir, const std::string& script, const std::string& name = "ffmpeg")
      : old_path_(std::getenv("PATH")) {
    std::string real = run("command -v " + name);
    if (!real.empty() && real.back() == '\n') real.pop_back();
    std::string body = "#!/bin/sh\nREAL_FFMPEG='" + real + "'\n[ \"$2\" = -version ] && exec \"$REAL_FFMPEG\" \"$@\"\n" +
                       script + "\n";
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    std::fputs(body.c_str(), f);
    std::fclose(f);
    chmod((dir + "/" + name).c_str(), 0755);
    setenv("PATH", (dir + ":" + old_path_).c_str(), 1);
  }
  ~StandInFfmpeg() { setenv("PATH", old_path_.c_str(), 1); }

 private:
  std::string old_path_;
};

// Twelve numbered frames sent to a recording that fails: the sink says
// so, with the cause and the file not written, and leaves nothing in dir
// but the stand-in ffmpeg.
void expect_twelve_frames_not_recorded(const RecorderOptions& options, const std::string& dir, const char* what,
                                       const char* cause) {
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  ASSERT_TRUE(sink) << what << ": " << error;
  for (int t = 1; t <= 12; ++t) sink->frame(numbered_frame(t));
  testing::internal::CaptureStderr();
  sink->finish();
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sink->failed()) << what;
  EXPECT_NE(said.find("recording failed"), std::string::npos) << what << ": " << said;
  EXPECT_NE(said.find(cause), std::string::npos) << what << ": " << said;
  EXPECT_NE(said.find(options.path + " not written"), std::string::npos) << what << ": " << said;
  EXPECT_EQ(run("ls -A " + dir), "ffmpeg\n") << what << ": no file is left";
}

// ffmpeg's status, its error output and the file read back must all agree
// before a recording is published: each way a recording goes wrong fails
// the run, says why, and leaves no file.
TEST(RecorderSink, AFailedRecordingIsNeverPublished) {
  struct Case {
    const char* what;
    const char* script;  // the stand-in ffmpeg; its last argument is the file
    const char* said;    // in the message
  };
  const Case cases[] = {
      {"ffmpeg ends with status 1", "exit 1", "ffmpeg ended with status 1"},
      {"ffmpeg is killed", "kill -9 $$", "ffmpeg was ended by signal 9"},
      {"ffmpeg cannot be run", "exit 127", "ffmpeg ended with status 127"},
      {"the trailer is not written, status 0",
       "for a; do out=${a#file:}; done; cat >/dev/null; printf 'x' >\"$out\"\n"
       "echo \"Error writing trailer of $out: No space left on device\" >&2; exit 0",
       "No space left on device"},
      {"the file ends early, no word said",
       "for a; do out=${a#file:}; done; \"$REAL_FFMPEG\" \"$@\" || exit; head -c 3000 \"$out\" >\"$out.cut\"; "
       "mv \"$out.cut\" \"$out\"",
       "the written file"},
      {"frames are lost, no word said",
       "n=$#; for a; do [ \"$p\" = -vf ] && a=\"select=lt(n\\,3),$a\"; set -- \"$@\" \"$a\"; p=$a; done; shift $n\n"
       "exec \"$REAL_FFMPEG\" \"$@\"",
       "holds 3 of the 12 frames"},
      {"the pictures' times are lost, no word said",
       "n=$#; for a; do [ \"$p\" = -vf ] && a=\"setpts=2*PTS,$a\"; set -- \"$@\" \"$a\"; p=$a; done; shift $n\n"
       "exec \"$REAL_FFMPEG\" \"$@\"",
       "the written file lasts"},
      {"the file grows past what the disk allows",
       "trap '' XFSZ; ulimit -f 8; exec \"$REAL_FFMPEG\" \"$@\"", "File too large"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    StandInFfmpeg stand_in(dir.path(), c.script);
    RecorderOptions options;
    options.path = dir.path() + "/run.mkv";
    expect_twelve_frames_not_recorded(options, dir.path(), c.what, c.said);
  }
}

// A recording encoded in segments side by side and joined: a fault in any
// segment, or in the join, fails the run and leaves none of the pieces.
TEST(RecorderSink, AFailedSegmentOrJoinIsNeverPublished) {
  struct Case {
    const char* what;
    const char* script;  // the stand-in ffmpeg
    const char* said;
  };
  const Case cases[] = {
      {"the second segment's ffmpeg ends with status 1",
       "case \"$*\" in *part1.mp4*) cat >/dev/null; exit 1;; esac; exec \"$REAL_FFMPEG\" \"$@\"",
       "ffmpeg ended with status 1"},
      {"the last segment's ffmpeg is killed",
       "case \"$*\" in *part3.mp4*) kill -9 $$;; esac; exec \"$REAL_FFMPEG\" \"$@\"",
       "ffmpeg was ended by signal 9"},
      {"a segment's frames are lost, no word said",
       "case \"$*\" in *part2.mp4*) n=$#; for a; do [ \"$p\" = -vf ] && a=\"select=lt(n\\,2),$a\"; "
       "set -- \"$@\" \"$a\"; p=$a; done; shift $n;; esac; exec \"$REAL_FFMPEG\" \"$@\"",
       "holds 11 of the 12 frames"},
      {"the join fails", "case \"$*\" in *concat*) exit 1;; esac; exec \"$REAL_FFMPEG\" \"$@\"",
       "ffmpeg ended with status 1"},
      {"the join leaves a segment out, no word said",
       "case \"$*\" in *concat*) for a; do [ \"$p\" = -i ] && sed -i '/part1/,+1d' \"${a#file:}\"; p=$a; done;; esac; "
       "exec \"$REAL_FFMPEG\" \"$@\"",
       "holds 9 of the 12 frames"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    StandInFfmpeg stand_in(dir.path(), c.script);
    RecorderOptions options;
    options.path = dir.path() + "/run.mp4";
    options.scale = 1;
    options.segment_pictures = 3;  // four segments
    expect_twelve_frames_not_recorded(options, dir.path(), c.what, c.said);
  }
}

// The host ends every process that carries the run's device when the run
// ends; an encoder started while the show runs must not carry it, or it
// would be ended before its segment is done.
TEST(RecorderSink, EncodersStartedDuringTheRunDoNotCarryTheDevice) {
  testkit::TempDir dir;
  StandInFfmpeg stand_in(dir.path(), "env | grep '^VEMO_DEVICE=' >>\"$(dirname \"$0\")/carried\"; exec \"$REAL_FFMPEG\" \"$@\"");
  RecorderOptions options;
  options.path = dir.path() + "/run.mp4";
  options.scale = 1;
  options.segment_pictures = 3;
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  const char* old = std::getenv("VEMO_DEVICE");
  std::string kept = old ? old : "";
  setenv("VEMO_DEVICE", "/vemo-test-device", 1);  // as the host sets it once the show starts
  for (int t = 1; t <= 12; ++t) sink->frame(numbered_frame(t));
  testing::internal::CaptureStderr();
  sink->finish();
  std::string said = testing::internal::GetCapturedStderr();
  if (old) setenv("VEMO_DEVICE", kept.c_str(), 1); else unsetenv("VEMO_DEVICE");
  EXPECT_FALSE(sink->failed()) << said;
  EXPECT_EQ(run("cat " + dir.path() + "/carried 2>/dev/null"), "");
}

// However many segments a show has, no more encoders run at once than the
// recorder allows (each takes its memory), and the recording is whole.
TEST(RecorderSink, NoMoreEncodersRunAtOnceThanAllowed) {
  testkit::TempDir dir;
  // Each encoder notes its start and, once the real one is done, its end.
  StandInFfmpeg stand_in(dir.path(),
                         "log=\"$(dirname \"$0\")/encoders\"; case \"$*\" in *pipe:0*) echo + >>\"$log\"; "
                         "\"$REAL_FFMPEG\" \"$@\"; s=$?; echo - >>\"$log\"; exit $s;; esac; exec \"$REAL_FFMPEG\" \"$@\"");
  RecorderOptions options;
  options.path = dir.path() + "/run.mp4";
  options.scale = 1;
  options.segment_pictures = 3;
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  const int frames = 3 * 3 * static_cast<int>(recorder_encoders());  // three times as many segments as encoders
  for (int t = 1; t <= frames; ++t) sink->frame(numbered_frame(t));
  testing::internal::CaptureStderr();
  sink->finish();
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sink->failed()) << said;
  int at_once = 0, most = 0, started = 0;
  for (const std::string& line : testkit::lines_of(dir.path() + "/encoders")) {
    at_once += line == "+" ? 1 : -1;
    started += line == "+";
    most = std::max(most, at_once);
  }
  EXPECT_EQ(started, frames / 3) << "an encoder a segment";
  EXPECT_GE(most, 1);
  EXPECT_LE(most, static_cast<int>(recorder_encoders()));
  EXPECT_LE(recorder_encoders(), 8u);
}

// A real ffmpeg on a real full disk.
TEST(RecorderSink, AFullDiskIsAFailedRecording) {
  testkit::TempDir dir;
  std::string disk = dir.path() + "/disk";
  mkdir(disk.c_str(), 0755);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + disk + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";
  RecorderOptions options;
  options.path = disk + "/run.mp4";
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  std::string said;
  if (sink) {
    for (int t = 1; t <= 40; ++t) sink->frame(numbered_frame(t));
    testing::internal::CaptureStderr();
    sink->finish();
    said = testing::internal::GetCapturedStderr();
  }
  std::string left = run("ls -A " + disk);
  std::system(("umount " + disk).c_str());
  ASSERT_TRUE(sink) << error;
  EXPECT_TRUE(sink->failed()) << said;
  EXPECT_NE(said.find("recording failed"), std::string::npos) << said;
  EXPECT_EQ(left, "") << said;
}

// A run stopped early (a signal, the window closed) keeps no recording,
// nor any of the segments encoded so far.
TEST(RecorderSink, ARunCutShortKeepsNoFile) {
  for (uint64_t segment_pictures : {0, 3}) {
    for (const char* name : {"run.mkv", "run.mp4"}) {
      SCOPED_TRACE(std::string(name) + " in segments of " + std::to_string(segment_pictures));
      testkit::TempDir dir;
      RecorderOptions options;
      options.path = dir.path() + "/" + name;
      options.segment_pictures = segment_pictures;
      std::string error;
      auto sink = open_recorder_sink(options, &error);
      ASSERT_TRUE(sink) << error;
      for (int t = 1; t <= 10; ++t) ASSERT_TRUE(sink->frame(numbered_frame(t)));
      sink->cut_short();
      testing::internal::CaptureStderr();
      sink->finish();
      std::string said = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(sink->failed());
      EXPECT_NE(said.find("stopped before the show ended"), std::string::npos) << said;
      EXPECT_EQ(run("ls -A " + dir.path()), "");
    }
  }
}

// A run stopped before its first frame came (a Ctrl+C at the very start:
// the host still hands over the frames published before the signal) counts
// the frames, keeps nothing and crashes nothing. Each frame's picture
// differs from the one before, so each is compared with it.
TEST(RecorderSink, ARunStoppedBeforeItsFirstFrameKeepsNothing) {
  for (const char* name : {"run.mkv", "run.mp4"}) {
    SCOPED_TRACE(name);
    testkit::TempDir dir;
    RecorderOptions options;
    options.path = dir.path() + "/" + name;
    std::string error;
    auto sink = open_recorder_sink(options, &error);
    ASSERT_TRUE(sink) << error;
    interrupt_recordings();
    for (int t = 1; t <= 5; ++t) EXPECT_TRUE(sink->frame(numbered_frame(t)));
    testing::internal::CaptureStderr();
    sink->finish();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sink->failed());
    EXPECT_NE(said.find("the run was stopped"), std::string::npos) << said;
    EXPECT_EQ(run("ls -A " + dir.path()), "");
  }
}

// Nothing the recording writes before it is published has a name anyone
// could know or take first: links put at every name a temporary file might
// have are left alone, and so is what they point to. Names that ffmpeg
// could read as a protocol or an option are only names.
TEST(RecorderSink, ItsTemporaryFilesAreItsOwnAndNamedAsFiles) {
  testkit::TempDir dir;
  std::string wav = dir.path() + "/music.wav";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=0.5 -ac 2 -ar 44100 " +
                         wav).c_str()), 0);
  dir.write("victim", "precious\n");
  for (const char* name : {"run.mp4", "run.mkv"}) {
    std::string ext = std::string(name).substr(4);
    for (const std::string& suffix : std::vector<std::string>{".part." + ext, ".part0.mp4", ".part1.mp4", ".part2.mp4", ".part3.mp4",
                                      std::string(".part.list"), ".part.music." + ext, ".part.video." + ext})
      ASSERT_EQ(symlink("victim", (std::string(name) + suffix).c_str()), 0);
  }
  std::string links = run("ls -A " + dir.path());
  const std::vector<std::string> names = {"run.mp4", "run.mkv", "file:colon.mp4", "-dash.mp4", "pipe:1.mkv"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RecorderOptions options;
    options.path = name;  // in the current directory
    options.scale = 1;
    options.segment_pictures = 3;
    options.audio_path = wav;
    std::string error;
    auto sink = open_recorder_sink(options, &error);
    ASSERT_TRUE(sink) << error;
    for (int t = 1; t <= 12; ++t) sink->frame(numbered_frame(t));
    testing::internal::CaptureStderr();
    sink->finish();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(sink->failed()) << said;
    std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                            "-of csv=p=0 'file:" + dir.path() + "/" + name + "'");
    EXPECT_EQ(probe, "12\n") << said;
  }
  EXPECT_EQ(testkit::read_file("victim").size(), 9u) << "nothing was written through a link";
  std::string expected;
  std::vector<std::string> all = testkit::split_lines(links);
  all.insert(all.end(), names.begin(), names.end());
  std::sort(all.begin(), all.end());  // bytewise, as sort does in the C locale
  std::string listed = run("ls -A " + dir.path() + " | LC_ALL=C sort");
  for (const std::string& n : all) expected += n + "\n";
  EXPECT_EQ(listed, expected) << "nothing else is left behind";
}

// A tool the end of the recording needs that is missing or cannot be run
// is found before the first frame, not after the whole show.
TEST(RecorderSink, AMissingOrBrokenToolIsRefusedBeforeTheFirstFrame) {
  struct Case {
    const char* what;
    const char* ffmpeg;   // the ffmpeg on PATH: "real", "none" or a script
    const char* ffprobe;  // the same for ffprobe
    const char* said;
  };
  const Case cases[] = {
      {"no ffmpeg", "none", "real", "ffmpeg cannot be run (ffmpeg ended with status 127: \"cannot run ffmpeg: No such file"},
      {"no ffprobe", "real", "none", "ffprobe cannot be run (ffprobe ended with status 127: \"cannot run ffprobe: No such"},
      {"an ffmpeg that cannot be loaded", "#!/bin/sh\necho 'ffmpeg: error while loading shared libraries: libavdevice.so.59' >&2; exit 127",
       "real", "ffmpeg cannot be run (ffmpeg ended with status 127: \"ffmpeg: error while loading shared libraries"},
      {"an ffprobe with no interpreter", "real", "#!/nonexistent/sh\n", "cannot run ffprobe: No such file or directory"},
  };
  std::string path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    mkdir("bin", 0755);
    mkdir("out", 0755);
    for (auto [name, what] : {std::pair<std::string, std::string>{"ffmpeg", c.ffmpeg}, {"ffprobe", c.ffprobe}}) {
      std::string at = dir.path() + "/bin/" + name;
      if (what == "real") {
        std::string real = run("command -v " + name);
        real.pop_back();
        ASSERT_EQ(symlink(real.c_str(), at.c_str()), 0);
      } else if (what != "none") {
        dir.write("bin/" + name, what);
        chmod(at.c_str(), 0755);
      }
    }
    setenv("PATH", (dir.path() + "/bin").c_str(), 1);
    RecorderOptions options;
    options.path = dir.path() + "/out/run.mp4";
    std::string error;
    auto sink = open_recorder_sink(options, &error);
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(sink);
    EXPECT_NE(error.find("cannot record to " + options.path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_EQ(run("ls -A " + dir.path() + "/out"), "") << "nothing is left behind";
  }
}

// What a stand-in that hangs does: tells its pid, then waits for ever,
// deaf to the polite signals.
constexpr const char* kHang = "echo $$ >>\"$(dirname \"$0\")/hung\"; trap '' INT TERM HUP; while :; do sleep 1; done";

std::string hang_when(const char* args) {
  return std::string("case \"$*\" in ") + args + ") " + kHang + ";; esac; exec \"$REAL_FFMPEG\" \"$@\"";
}

// Once every stand-in that told its pid in dir/list is gone.
bool listed_ones_gone(const std::string& dir, const std::string& list = "hung") {
  return testkit::wait_until([&] {
    for (const std::string& pid : testkit::lines_of(dir + "/" + list))
      if (testkit::process_alive(std::stoi(pid))) return false;
    return true;
  });
}

bool hung_ones_gone(const std::string& dir) { return listed_ones_gone(dir); }

// A helper that hangs is ended when its time is up, however far the
// recording has come: the recording fails, says which, and leaves neither
// a file nor a process behind.
//
// What is tested is a deadline, so it cannot be made independent of the
// machine's speed: a step before the one that hangs (an encoder ending, the
// join) may itself run out of the short patience on a loaded machine, and
// the recording then rightly fails there, before the stand-in was reached.
// Such an attempt is made again with twice the patience; what is asked of
// the attempt in which the stand-in did hang is not changed.
TEST(RecorderSink, AHungHelperIsEndedWhenItsTimeIsUp) {
  struct Case {
    const char* what;
    const char* name;    // the stand-in: ffmpeg or ffprobe
    std::string script;
    const char* said;
    // The pictures after which the stand-in has hung, while the show runs;
    // the rest are sent once it told so (0: it hangs at the show's end).
    int hung_after;
  };
  const Case cases[] = {
      {"the encoders take no picture", "ffmpeg", hang_when("*pipe:0*"), "ffmpeg took no picture in ", 3},
      {"an encoder does not end after its last picture", "ffmpeg",
       std::string("case \"$*\" in *part1.mp4*) cat >/dev/null; ") + kHang + ";; esac; exec \"$REAL_FFMPEG\" \"$@\"",
       "ffmpeg did not end in", 0},
      {"the join does not end", "ffmpeg", hang_when("*concat*"), "ffmpeg did not end in", 0},
      {"the read-back does not end", "ffprobe", hang_when("*count_packets*"), "ffprobe did not end in", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A run tests the deadline only if the stand-in hung before its time
    // was up. A stand-in that hangs while the show runs is waited for, and
    // the pictures that start the clock are sent only once it told so. A
    // step of the show's end starts its helper and its clock together, and
    // on a loaded machine a shell may not reach its first line within the
    // patience (nor may a step that does not hang end within it): whether
    // it does is the machine's doing alone. Such a run has tested nothing;
    // the recording alone is made again, with twice the patience, and what
    // the recorder did is checked once, on the last run made.
    std::optional<testkit::TempDir> dir;
    std::optional<StandInFfmpeg> stand_in;
    RecorderOptions options;
    std::unique_ptr<FrameSink> sink;
    std::string error, said;
    for (double patience = 2; patience <= 16; patience *= 2) {
      sink.reset();
      stand_in.reset();
      dir.emplace();
      stand_in.emplace(dir->path(), c.script, c.name);
      options = RecorderOptions{};
      options.path = dir->path() + "/run.mp4";
      options.scale = 1;
      options.segment_pictures = 3;
      options.patience_s = patience;
      error.clear();
      said.clear();
      sink = open_recorder_sink(options, &error);
      if (sink) {
        // More pictures than there is room for while they wait for encoders.
        for (int t = 1; t <= 60; ++t) {
          sink->frame(numbered_frame(t));
          if (t == c.hung_after)
            testkit::wait_until([&] { return !testkit::lines_of(dir->path() + "/hung").empty(); });
        }
        testing::internal::CaptureStderr();
        sink->finish();
        said = testing::internal::GetCapturedStderr();
      }
      if (!testkit::lines_of(dir->path() + "/hung").empty()) break;
      std::printf("%s: the stand-in was ended before it hung, with %.0f s of patience: made again\n", c.what,
                  patience);
    }
    ASSERT_TRUE(sink) << error;
    EXPECT_TRUE(sink->failed());
    std::string cause = c.said;
    if (c.hung_after > 0) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f s", options.patience_s);
      cause += seconds;
    }
    EXPECT_NE(said.find(cause), std::string::npos) << said;
    EXPECT_NE(said.find(options.path + " not written"), std::string::npos) << said;
    EXPECT_FALSE(testkit::lines_of(dir->path() + "/hung").empty()) << "it did hang";
    EXPECT_TRUE(hung_ones_gone(dir->path())) << "no helper is left running";
    EXPECT_EQ(run("ls -A " + dir->path()), std::string(c.name) + "\nhung\n") << "no file is left";
  }
}

// A run stopped while a helper hangs (the host's signal) gives up at once,
// wherever the recording is: the wait for room among the pictures, for an
// encoder, the join or the read-back. Nothing is kept, nothing runs on.
TEST(RecorderSink, AnInterruptedRecordingGivesUpAtOnce) {
  struct Case {
    const char* what;
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"while the show waits for room", "ffmpeg", hang_when("*pipe:0*")},
      {"while an encoder finishes", "ffmpeg",
       std::string("case \"$*\" in *part0.mp4*) cat >/dev/null; ") + kHang + ";; esac; exec \"$REAL_FFMPEG\" \"$@\"",
      },
      {"during the join", "ffmpeg", hang_when("*concat*")},
      {"during the read-back", "ffprobe", hang_when("*count_packets*")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    StandInFfmpeg stand_in(dir.path(), c.script, c.name);
    RecorderOptions options;
    options.path = dir.path() + "/run.mp4";
    options.scale = 1;
    options.segment_pictures = 3;
    std::string error;
    auto sink = open_recorder_sink(options, &error);
    ASSERT_TRUE(sink) << error;
    std::string said;
    std::thread run_of_show([&] {
      for (int t = 1; t <= 60; ++t) sink->frame(numbered_frame(t));
      testing::internal::CaptureStderr();
      sink->finish();
      said = testing::internal::GetCapturedStderr();
    });
    EXPECT_TRUE(testkit::wait_until([&] { return !testkit::lines_of(dir.path() + "/hung").empty(); }))
        << "it hung";
    interrupt_recordings();
    run_of_show.join();
    EXPECT_TRUE(sink->failed());
    EXPECT_NE(said.find("recording failed: the run was stopped"), std::string::npos) << said;
    EXPECT_EQ(said.find("did not end"), std::string::npos) << "the signal ended it, not the time: " << said;
    EXPECT_EQ(said.find("took no picture"), std::string::npos) << "the signal ended it, not the time: " << said;
    EXPECT_TRUE(hung_ones_gone(dir.path())) << "no helper is left running";
    EXPECT_EQ(run("ls -A " + dir.path()), std::string(c.name) + "\nhung\n") << "no file is left";
  }
}

// A run stopped before its first frame came (the host's signal at once)
// holds no picture at all: every frame after it, new, repeated or the same
// as the one before, is only counted, and the encoder already started is
// ended.
TEST(RecorderSink, ARunStoppedBeforeItsFirstFrameGivesUpAtOnce) {
  testkit::TempDir dir;
  StandInFfmpeg stand_in(dir.path(), "echo $$ >>\"$(dirname \"$0\")/started\"; exec \"$REAL_FFMPEG\" \"$@\"");
  RecorderOptions options;
  options.path = dir.path() + "/run.mp4";
  options.scale = 1;
  options.segment_pictures = 3;
  std::string error;
  auto sink = open_recorder_sink(options, &error);
  ASSERT_TRUE(sink) << error;
  ASSERT_TRUE(testkit::wait_until([&] { return !testkit::lines_of(dir.path() + "/started").empty(); }))
      << "the first encoder started";
  interrupt_recordings();
  std::vector<std::vector<uint8_t>> shown;
  for (const Frame& f : frames_of("NNRRSSNT", &shown)) EXPECT_TRUE(sink->frame(f));
  testing::internal::CaptureStderr();
  sink->finish();
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sink->failed());
  EXPECT_NE(said.find("recording failed: the run was stopped"), std::string::npos) << said;
  EXPECT_TRUE(listed_ones_gone(dir.path(), "started")) << "no helper is left running";
  EXPECT_EQ(run("ls -A " + dir.path()), "ffmpeg\nstarted\n") << "no file is left";
}

}  // namespace
}  // namespace vemo::platform
