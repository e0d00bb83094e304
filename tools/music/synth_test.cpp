// The synthesised instruments: sound, in tune, and fit for a module.
#include "music/synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>
#include <vector>

namespace vemo::music {
namespace {

TEST(TuneSample, RelativeNoteAndFinetuneMatchTheRate) {
  struct Case {
    double rate;
    int relative_note, finetune;
    const char* rule;
  } cases[] = {
      {8363.0, 0, 0, "the XM base rate needs no correction"},
      {16726.0, 12, 0, "twice the rate is an octave"},
      {33452.0, 24, 0, "four times, two octaves"},
      {4181.5, -12, 0, "half the rate, an octave down"},
      {128 * 261.6255653, 24, 2, "128-sample cycles at C-4: two octaves and 2/128 semitone"},
      {8363.0 * std::pow(2.0, 0.25 / 12), 0, 32, "a quarter semitone is finetune 32"},
      {8363.0 * std::pow(2.0, 11.75 / 12), 12, -32, "the nearest note, then the finetune down to it"},
  };
  for (const Case& c : cases) {
    XmSample s;
    tune_sample(s, c.rate);
    EXPECT_EQ(s.relative_note, c.relative_note) << c.rule;
    EXPECT_EQ(s.finetune, c.finetune) << c.rule;
  }
}

TEST(Patches, AreSoundAndFitAModule) {
  for (const std::string& name : patch_names()) {
    XmInstrument in = make_patch(name);
    const XmSample& s = in.sample;
    ASSERT_FALSE(s.data.empty()) << name;
    int peak = 0;
    for (int16_t v : s.data) peak = std::max(peak, std::abs(static_cast<int>(v)));
    // Scaled to 90% of full scale: loud, and never clipped.
    EXPECT_NEAR(peak, 29490, 2) << name;
    if (s.loop != XmLoop::None) {
      EXPECT_GT(s.loop_length, 0u) << name;
      EXPECT_LE(s.loop_start + s.loop_length, s.data.size()) << name;
      // A seamless loop: from its last sample back to its first is a step
      // like any between neighbours inside it.
      int largest = 0;
      for (size_t i = 1; i < s.data.size(); ++i) largest = std::max(largest, std::abs(s.data[i] - s.data[i - 1]));
      int jump = std::abs(s.data[s.loop_start + s.loop_length - 1] - s.data[s.loop_start]);
      EXPECT_LE(jump, largest) << name << ": the loop clicks";
    }
    EXPECT_LE(in.volume_envelope.points.size(), 12u) << name;
  }
  EXPECT_THROW(make_patch("theremin"), std::invalid_argument);
}

// Each name is a sound of its own: no two patches share their sample, so
// that no name falls through to another's generator.
TEST(Patches, EachNameIsASoundOfItsOwn) {
  const auto& names = patch_names();
  std::vector<std::vector<int16_t>> samples;
  for (const std::string& name : names) samples.push_back(make_patch(name).sample.data);
  for (size_t a = 0; a < names.size(); ++a)
    for (size_t b = a + 1; b < names.size(); ++b)
      EXPECT_NE(samples[a], samples[b]) << names[a] << " and " << names[b] << " are one sound";
}

// The pitch of one held note, as libopenmpt plays it: the lag of the
// strongest autocorrelation between 100 and 1000 Hz.
double played_pitch(const std::string& patch, uint8_t note) {
  XmModule m;
  m.channels = 2;
  m.instruments = {make_patch(patch)};
  XmPattern p;
  p.rows = 64;
  p.cells.resize(128);
  p.cells[0] = {note, 1, 0, 0, 0};
  m.patterns = {p};
  m.order = {0};
  std::vector<uint8_t> bytes = write_xm(m);
  std::ostringstream log;
  openmpt::module mod(bytes, log);
  constexpr int kRate = 44100;
  std::vector<float> left(kRate / 2), right(kRate / 2);
  mod.read(kRate, left.size(), left.data(), right.data());
  std::vector<double> x(left.begin() + kRate / 10, left.begin() + kRate / 10 + 8192);
  double best = -1e300;
  int best_lag = 0;
  for (int lag = kRate / 1000; lag <= kRate / 100; ++lag) {
    double sum = 0;
    for (size_t i = 0; i + static_cast<size_t>(lag) < x.size(); ++i) sum += x[i] * x[i + static_cast<size_t>(lag)];
    sum /= static_cast<double>(x.size() - static_cast<size_t>(lag));
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  // Refine the peak between samples with a parabola through its neighbours.
  auto r = [&](int lag) {
    double sum = 0;
    for (size_t i = 0; i + static_cast<size_t>(lag) < x.size(); ++i) sum += x[i] * x[i + static_cast<size_t>(lag)];
    return sum / static_cast<double>(x.size() - static_cast<size_t>(lag));
  };
  double a = r(best_lag - 1), b = r(best_lag), c = r(best_lag + 1);
  double offset = (a - c) / (2 * (a - 2 * b + c));
  return kRate / (best_lag + offset);
}

TEST(Patches, PlayInTune) {
  struct Case {
    const char* patch;
    uint8_t note;
    double hz;
  } cases[] = {
      {"saw-bass", 34, 110.0},
      {"square-lead", 58, 440.0},
      {"chip-arp", 58, 440.0},
      {"pad", 49, 261.63},          // C-4
      {"pluck", 58, 440.0},
  };
  for (const Case& c : cases) {
    double hz = played_pitch(c.patch, c.note);
    // Within a sixth of a semitone (1%): the detuned patches beat around the note.
    EXPECT_NEAR(hz, c.hz, c.hz * 0.01) << c.patch;
  }
}

}  // namespace
}  // namespace vemo::music
