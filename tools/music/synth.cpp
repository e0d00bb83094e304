#include "music/synth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>

namespace vemo::music {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kC4Hz = 261.6255653005986;  // 440 Hz * 2^(-9/12)
constexpr int kCycle = 128;                  // samples in one period of a sustained waveform
constexpr double kLoopRate = kCycle * kC4Hz; // their natural rate
constexpr double kShotRate = 33452.0;        // one-shots: 8363 Hz * 4, two octaves up

using Wave = std::vector<double>;

// A small deterministic noise source (a linear congruential generator).
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed) {}
  double next() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<double>(state_ >> 8) / 8388608.0 - 1.0;
  }

 private:
  uint32_t state_;
};

// Scales a waveform to `peak` of full scale and rounds it to 16 bits.
std::vector<int16_t> to_pcm(const Wave& w, double peak = 0.9) {
  double max = 0;
  for (double v : w) max = std::max(max, std::abs(v));
  double scale = max > 0 ? peak * 32767.0 / max : 0;
  std::vector<int16_t> out(w.size());
  for (size_t i = 0; i < w.size(); ++i) out[i] = static_cast<int16_t>(std::lround(w[i] * scale));
  return out;
}

// A band-limited sawtooth: harmonics 1..h, each `rolloff`-weighted.
double saw(double phase, int harmonics, double rolloff = 1.0) {
  double v = 0;
  for (int n = 1; n <= harmonics; ++n) v += std::sin(n * phase) / std::pow(n, rolloff);
  return v;
}

// Several sawtooths detuned against each other; over `loop` samples each
// makes a whole number of cycles, so the loop joins seamlessly.
Wave detuned_saws(int loop, const std::vector<int>& cycles, int harmonics, double rolloff) {
  Wave w(static_cast<size_t>(loop));
  for (int i = 0; i < loop; ++i) {
    double t = static_cast<double>(i) / loop;
    double v = 0;
    for (int c : cycles) v += saw(2 * kPi * c * t, harmonics, rolloff);
    w[static_cast<size_t>(i)] = v;
  }
  return w;
}

XmSample looped(const std::string& name, const Wave& w) {
  XmSample s;
  s.name = name;
  s.data = to_pcm(w);
  s.loop = XmLoop::Forward;
  s.loop_start = 0;
  s.loop_length = static_cast<uint32_t>(s.data.size());
  tune_sample(s, kLoopRate);
  return s;
}

XmSample one_shot(const std::string& name, const Wave& w, double rate = kShotRate) {
  XmSample s;
  s.name = name;
  s.data = to_pcm(w);
  tune_sample(s, rate);
  return s;
}

XmEnvelope envelope(std::vector<std::pair<uint16_t, uint16_t>> points, int sustain) {
  XmEnvelope e;
  e.points = std::move(points);
  e.sustain = sustain;
  return e;
}

// Three sawtooths a few cents apart over a sine: the fat, slowly beating
// bass of the period.
XmInstrument saw_bass() {
  constexpr int kCycles = 128;
  constexpr int kLoop = kCycle * kCycles;
  Wave w = detuned_saws(kLoop, {kCycles - 1, kCycles, kCycles + 1}, 40, 1.15);
  for (int i = 0; i < kLoop; ++i) w[static_cast<size_t>(i)] += 0.9 * std::sin(2 * kPi * kCycles * i / kLoop);
  XmInstrument in;
  in.name = "saw bass";
  in.sample = looped("saw bass", w);
  in.volume_envelope = envelope({{0, 64}, {6, 50}, {30, 42}}, 2);
  in.fadeout = 2048;
  return in;
}

// A pulse whose width swings from square to thin and back once a loop.
XmInstrument square_lead() {
  constexpr int kCycles = 128;
  constexpr int kLoop = kCycle * kCycles;
  Wave w(kLoop);
  for (int i = 0; i < kLoop; ++i) {
    double t = static_cast<double>(i) / kLoop;
    double duty = 0.35 + 0.15 * std::cos(2 * kPi * t);
    double phase = 2 * kPi * kCycles * t;
    w[static_cast<size_t>(i)] = saw(phase, 18) - saw(phase - 2 * kPi * duty, 18);
  }
  XmInstrument in;
  in.name = "square lead";
  in.sample = looped("pwm square", w);
  in.volume_envelope = envelope({{0, 64}, {4, 58}, {24, 50}}, 2);
  in.fadeout = 1024;
  in.vibrato_type = 0;  // sine
  in.vibrato_sweep = 24;
  in.vibrato_depth = 3;
  in.vibrato_rate = 6;
  return in;
}

// A thin pulse that fades fast: chords played as arpeggios.
XmInstrument chip_arp() {
  Wave w(kCycle);
  for (int i = 0; i < kCycle; ++i) {
    double phase = 2 * kPi * i / kCycle;
    w[static_cast<size_t>(i)] = saw(phase, 24) - saw(phase - 2 * kPi * 0.25, 24);
  }
  XmInstrument in;
  in.name = "chip arp";
  in.sample = looped("pulse 25%", w);
  in.volume_envelope = envelope({{0, 64}, {8, 40}, {48, 24}}, 2);
  in.fadeout = 1024;
  return in;
}

// Five sawtooths spread wide, soft at the top: strings for chords, brought
// in by a slow swell.
XmInstrument pad() {
  constexpr int kCycles = 128;
  constexpr int kLoop = kCycle * kCycles;
  Wave w = detuned_saws(kLoop, {kCycles - 2, kCycles - 1, kCycles, kCycles + 1, kCycles + 2}, 28, 1.5);
  XmInstrument in;
  in.name = "string pad";
  in.sample = looped("detuned saws", w);
  in.volume_envelope = envelope({{0, 0}, {36, 64}, {90, 52}}, 2);
  in.fadeout = 300;
  return in;
}

// Two-operator FM with an inharmonic modulator whose depth dies away: a bell.
XmInstrument fm_bell() {
  constexpr double kSeconds = 2.2;
  size_t n = static_cast<size_t>(kSeconds * kShotRate);
  Wave w(n);
  for (size_t i = 0; i < n; ++i) {
    double t = i / kShotRate;
    double index = 3.5 * std::exp(-t / 0.35) + 0.4;
    double mod = std::sin(2 * kPi * kC4Hz * 3.5 * t);
    double attack = std::min(1.0, t / 0.002);
    w[i] = attack * std::exp(-t / 0.7) * std::sin(2 * kPi * kC4Hz * t + index * mod) +
           0.3 * attack * std::exp(-t / 0.25) * std::sin(2 * kPi * kC4Hz * 2.0 * t);
  }
  XmInstrument in;
  in.name = "fm bell";
  in.sample = one_shot("fm bell", w);
  return in;
}

// A plucked string: a burst of noise circulating in a damped delay line
// one period long.
XmInstrument pluck() {
  constexpr double kSeconds = 1.4;
  size_t n = static_cast<size_t>(kSeconds * kLoopRate);
  Wave line(kCycle);
  Noise noise(0x51ced);
  for (double& v : line) v = noise.next();
  Wave w(n);
  for (size_t i = 0; i < n; ++i) {
    size_t k = i % kCycle;
    double next = line[(k + 1) % kCycle];
    w[i] = line[k];
    line[k] = 0.996 * 0.5 * (line[k] + next);
  }
  XmInstrument in;
  in.name = "pluck";
  in.sample = one_shot("pluck", w, kLoopRate);
  return in;
}

// A sine swept down from a click to a low thump.
XmInstrument kick() {
  constexpr double kSeconds = 0.45;
  size_t n = static_cast<size_t>(kSeconds * kShotRate);
  Wave w(n);
  double phase = 0;
  Noise noise(0x4b1c);
  for (size_t i = 0; i < n; ++i) {
    double t = i / kShotRate;
    double hz = 46 + 140 * std::exp(-t / 0.04);
    phase += 2 * kPi * hz / kShotRate;
    double click = t < 0.003 ? noise.next() * (1 - t / 0.003) * 0.5 : 0;
    w[i] = std::exp(-t / 0.16) * std::sin(phase) + click;
  }
  XmInstrument in;
  in.name = "kick";
  in.sample = one_shot("kick", w);
  return in;
}

// Noise with the low end taken off, over a short drum tone.
XmInstrument snare() {
  constexpr double kSeconds = 0.32;
  size_t n = static_cast<size_t>(kSeconds * kShotRate);
  Wave w(n);
  Noise noise(0x5a4e);
  double previous = 0, low = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = i / kShotRate;
    double x = noise.next();
    low += 0.25 * (x - low);          // a gentle low-pass: no fizz
    double high = low - previous;     // then a high-pass: no rumble
    previous = low;
    w[i] = 2.2 * high * std::exp(-t / 0.09) + 0.8 * std::exp(-t / 0.045) * std::sin(2 * kPi * 185 * t);
  }
  XmInstrument in;
  in.name = "snare";
  in.sample = one_shot("snare", w);
  return in;
}

// Bright noise, short (closed hat) or longer (open hat).
Wave hat_noise(double seconds, double decay, uint32_t seed) {
  size_t n = static_cast<size_t>(seconds * kShotRate);
  Wave w(n);
  Noise noise(seed);
  double p1 = 0, p2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = i / kShotRate;
    double x = noise.next();
    double h1 = x - p1;  // two first differences: only the top octaves remain
    p1 = x;
    double h2 = h1 - p2;
    p2 = h1;
    w[i] = h2 * std::exp(-t / decay);
  }
  return w;
}

XmInstrument closed_hat() {
  XmInstrument in;
  in.name = "closed hat";
  in.sample = one_shot("closed hat", hat_noise(0.12, 0.022, 0x4a7));
  return in;
}

XmInstrument open_hat() {
  XmInstrument in;
  in.name = "open hat";
  in.sample = one_shot("open hat", hat_noise(0.5, 0.14, 0x0be7));
  return in;
}

XmInstrument crash() {
  Wave w = hat_noise(1.6, 0.5, 0xc7a5);
  Noise noise(0x77);
  double low = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    low += 0.3 * (noise.next() - low);
    w[i] += 0.25 * low * std::exp(-static_cast<double>(i) / kShotRate / 0.4);
  }
  XmInstrument in;
  in.name = "crash";
  in.sample = one_shot("crash", w);
  return in;
}

const std::map<std::string, std::function<XmInstrument()>>& patches() {
  static const std::map<std::string, std::function<XmInstrument()>> table = {
      {"saw-bass", saw_bass}, {"square-lead", square_lead}, {"chip-arp", chip_arp},
      {"pad", pad},           {"fm-bell", fm_bell},         {"pluck", pluck},
      {"kick", kick},         {"snare", snare},             {"closed-hat", closed_hat},
      {"open-hat", open_hat}, {"crash", crash},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& patch_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& [name, make] : patches()) v.push_back(name);
    return v;
  }();
  return names;
}

XmInstrument make_patch(const std::string& name) {
  auto it = patches().find(name);
  if (it == patches().end()) throw std::invalid_argument("no patch named '" + name + "'");
  return it->second();
}

void tune_sample(XmSample& sample, double rate) {
  double semitones = 12.0 * std::log2(rate / 8363.0);
  long note = std::lround(semitones);
  long fine = std::lround((semitones - static_cast<double>(note)) * 128.0);
  sample.relative_note = static_cast<int8_t>(note);
  sample.finetune = static_cast<int8_t>(std::clamp(fine, -128L, 127L));
}

}  // namespace vemo::music
