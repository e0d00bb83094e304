// The show's generated music, vemodata.911, as other players see it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>

#include "testkit/testkit.h"

namespace {

const std::string kTheme = std::string(VEMO_BINARY_DIR) + "/tools/music/vemodata.911";

std::unique_ptr<openmpt::module> open_theme() {
  std::vector<uint8_t> bytes = vemo::testkit::read_file(kTheme);
  std::ostringstream log;
  return std::make_unique<openmpt::module>(bytes, log);
}

// Seconds of audio in a 16-bit stereo WAV file written by a player.
double wav_seconds(const std::string& path) {
  std::vector<uint8_t> b = vemo::testkit::read_file(path);
  if (b.size() < 44) return 0;
  uint32_t rate = b[24] | b[25] << 8 | b[26] << 16 | static_cast<uint32_t>(b[27]) << 24;
  // Find the data chunk: writers may put other chunks before it.
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t size = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | static_cast<uint32_t>(b[at + 7]) << 24;
    if (std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4) == "data") {
      size_t bytes = std::min<size_t>(size, b.size() - at - 8);
      return static_cast<double>(bytes) / 4.0 / rate;
    }
    at += 8 + size;
  }
  return 0;
}

TEST(ThemeModule, IsAnXmOfAtLeastNinetySecondsBeforeItLoops) {
  auto mod = open_theme();
  EXPECT_EQ(mod->get_metadata("type"), "xm");
  EXPECT_GE(mod->get_duration_seconds(), 90.0);
  EXPECT_GE(mod->get_num_instruments(), 8);
  EXPECT_GE(mod->get_num_channels(), 8);
  // libopenmpt notes anything odd it had to mend while loading: nothing here.
  EXPECT_EQ(mod->get_metadata("warnings"), "");
}

TEST(ThemeModule, AnIndependentPlayerPlaysItForTheSameTime) {
  // xmp (libxmp) shares no code with libopenmpt.
  vemo::testkit::TempDir dir;
  std::string command = "xmp --quiet --nocmd --norc -o xmp.wav '" + kTheme + "' >xmp.log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "xmp is needed (scripts/deps.sh installs it)";
  double xmp_seconds = wav_seconds("xmp.wav");
  double openmpt_seconds = open_theme()->get_duration_seconds();
  RecordProperty("xmp_seconds", std::to_string(xmp_seconds));
  RecordProperty("openmpt_seconds", std::to_string(openmpt_seconds));
  // Within a quarter of a second over a minute and a half: the two differ only
  // in how they end the last row.
  EXPECT_NEAR(xmp_seconds, openmpt_seconds, 0.25);
  // And what xmp plays is music, not silence.
  std::vector<uint8_t> b = vemo::testkit::read_file("xmp.wav");
  size_t loud = 0;
  for (size_t i = 44; i + 1 < b.size(); i += 2) loud += std::abs(static_cast<int16_t>(b[i] | b[i + 1] << 8)) > 256;
  EXPECT_GT(loud, b.size() / 2 / 4);
}

TEST(ThemeModule, IsLoudButNeverClipsAndLoopsBackToMusic) {
  auto mod = open_theme();
  mod->set_repeat_count(-1);
  mod->ctl_set_integer("dither", 0);
  constexpr int kRate = 44100;
  double seconds = mod->get_duration_seconds() + 10;  // past the loop point
  size_t frames = static_cast<size_t>(seconds * kRate);
  std::vector<int16_t> chunk(2 * 4096);
  size_t clipped = 0;
  int peak = 0;
  double after_loop = 0;
  size_t loop_frame = static_cast<size_t>((seconds - 10) * kRate);
  for (size_t done = 0; done < frames; done += 4096) {
    size_t n = mod->read_interleaved_stereo(kRate, 4096, chunk.data());
    ASSERT_EQ(n, 4096u) << "a looping module never ends";
    for (size_t i = 0; i < 2 * n; ++i) {
      int v = std::abs(static_cast<int>(chunk[i]));
      peak = std::max(peak, v);
      clipped += v >= 32767;
      if (done > loop_frame + kRate) after_loop += static_cast<double>(v);
    }
  }
  RecordProperty("peak", peak);
  EXPECT_EQ(clipped, 0u);
  EXPECT_GT(peak, 32767 / 4) << "no quieter than -12 dB at its loudest";
  EXPECT_GT(after_loop, 0.0) << "after the end it starts again";
}

}  // namespace
