// Recording a whole show: vemo-play --record writes every frame of the run,
// none lost, and the music of the run under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testkit/testkit.h"

namespace {

using vemo::testkit::read_file;
using vemo::testkit::TempDir;

const std::string kBin = VEMO_BINARY_DIR;
const std::string kHost = kBin + "/src/platform/vemo-play";

std::string run(const std::string& cmd) {
  std::string out;
  vemo::testkit::shell(cmd, &out);
  return out;
}

// An image file decoded by ffmpeg to 320x200 RGB.
std::vector<uint8_t> rgb_of_image(const std::string& path, const std::string& dir, const std::string& select = "") {
  std::string out = dir + "/decoded.rgb";
  std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + path + " " + select +
                    " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  auto bytes = read_file(out);
  std::remove(out.c_str());
  return bytes;
}

TEST(RecordRun, EveryFrameOfTheRunIsInTheVideoAsTheSnapshotsShowThem) {
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only").c_str()), 0);
  const std::string cmd = kHost + " -C " + show + " --headless --clock virtual --frame-log " + dir.path() +
                          "/frames.log --record " + dir.path() + "/run.mkv --snapshot " + dir.path() +
                          "/snaps --at 150,400 >" + dir.path() + "/out.txt 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << run("cat " + dir.path() + "/out.txt");
  size_t logged = vemo::testkit::lines_of(dir.path() + "/frames.log").size();
  ASSERT_GT(logged, 400u);
  std::string probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                          "-of csv=p=0 " + dir.path() + "/run.mkv");
  EXPECT_EQ(std::stoul(probe), logged) << "one video frame for every retrace";
  for (int tick : {150, 400}) {
    auto snapshot = rgb_of_image(dir.path() + "/snaps/" + std::to_string(tick) + ".png", dir.path());
    auto frame = rgb_of_image(dir.path() + "/run.mkv", dir.path(),
                              "-vf 'select=eq(n\\," + std::to_string(tick - 1) + ")'");
    ASSERT_EQ(snapshot.size(), 64000u * 3) << tick;
    EXPECT_TRUE(frame == snapshot) << "frame " << tick << " of the video is the snapshot of tick " << tick;
  }
}

TEST(RecordRun, TheMusicOfTheRunLastsAsLongAsTheVideo) {
  const std::string player = kBin + "/tools/music/vemomuz";
  const std::string music = kBin + "/tools/music/vemodata.911";
  if (read_file(player).empty() || read_file(music).empty()) GTEST_SKIP() << "the music player is not built";
  TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show + " --title-only --player " + player +
                         " --music " + music).c_str()), 0);
  const std::string cmd = kHost + " -C " + show + " --headless --clock virtual --speed native --record " +
                          dir.path() + "/run.mp4 --record-scale 1 >" + dir.path() + "/out.txt 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << run("cat " + dir.path() + "/out.txt");
  std::string probe = run("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 " + dir.path() +
                          "/run.mp4");
  double video = -1, audio = -1;
  for (size_t at = 0; at < probe.size();) {
    size_t end = probe.find('\n', at);
    std::string line = probe.substr(at, end - at);
    if (line.rfind("video,", 0) == 0) video = std::atof(line.c_str() + 6);
    if (line.rfind("audio,", 0) == 0) audio = std::atof(line.c_str() + 6);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_GT(video, 5.0) << probe;
  ASSERT_GT(audio, 0.0) << "the recording has the music: " << probe;
  EXPECT_NEAR(audio, video, 0.05) << probe;
}

}  // namespace
