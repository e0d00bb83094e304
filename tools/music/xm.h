// Writing FastTracker 2 extended modules (XM, version 1.04): the one module
// format with 16-bit samples, volume envelopes and up to 32 channels that
// every module player reads. Our tune is generated into this form.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vemo::music {

// Note numbers as XM stores them: 1 is C-0, 49 is C-4, 97 is key off.
constexpr uint8_t kNoteC4 = 49;
constexpr uint8_t kNoteOff = 97;

struct XmCell {
  uint8_t note = 0;        // 0: none
  uint8_t instrument = 0;  // 1-based, 0: none
  uint8_t volume = 0;      // volume column: 0 none, 0x10 + v sets volume v (0-64)
  uint8_t effect = 0;      // effect 0-35 (0-9, A-Z)
  uint8_t param = 0;
  bool empty() const { return !note && !instrument && !volume && !effect && !param; }
};

struct XmPattern {
  int rows = 64;
  std::vector<XmCell> cells;  // rows * channels, row-major
};

struct XmEnvelope {
  std::vector<std::pair<uint16_t, uint16_t>> points;  // (tick, value 0-64), at most 12
  int sustain = -1;  // index of the sustain point, -1 for none
  int loop_start = -1, loop_end = -1;
};

enum class XmLoop : uint8_t { None = 0, Forward = 1, PingPong = 2 };

struct XmSample {
  std::string name;
  std::vector<int16_t> data;
  XmLoop loop = XmLoop::None;
  uint32_t loop_start = 0, loop_length = 0;  // in samples
  uint8_t volume = 64;                       // 0-64
  uint8_t panning = 128;                     // 0 left, 255 right
  int8_t relative_note = 0;  // semitones: 0 plays C-4 at 8363 Hz
  int8_t finetune = 0;       // 1/128 semitone
};

struct XmInstrument {
  std::string name;
  XmSample sample;
  XmEnvelope volume_envelope;  // no points: the envelope is off
  uint16_t fadeout = 0;        // after key off; 0 holds the note at its sustain
  uint8_t vibrato_type = 0, vibrato_sweep = 0, vibrato_depth = 0, vibrato_rate = 0;
};

struct XmModule {
  std::string name;
  int channels = 8;  // even, 2-32
  int speed = 6;     // ticks per row
  int bpm = 125;
  int restart = 0;   // order index the song loops back to
  std::vector<uint8_t> order;
  std::vector<XmPattern> patterns;
  std::vector<XmInstrument> instruments;
};

// The bytes of the module file. Throws std::invalid_argument for a module
// that XM cannot hold (too many channels, patterns, rows or envelope points).
std::vector<uint8_t> write_xm(const XmModule& module);

}  // namespace vemo::music
