// A streaming writer of WAV files: 44100 Hz, stereo, signed 16-bit PCM.
//
// The header is written with zero sizes first and patched in finish(), so
// audio of any length can be streamed without holding it in memory. The file
// is written under a temporary name beside the target and renamed into place
// only when complete: a reader never sees half a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vemo::music {

constexpr int32_t kSampleRate = 44100;
constexpr int kChannels = 2;

// The first audio frame at or after retrace `tick` of the mode 13h clock
// (25.175 MHz / (800 x 449) retraces a second): floor(tick * 44100 / 70.086...).
// Exact integer arithmetic, so that a recording's audio and video agree to
// the sample however long the run.
int64_t sample_at_tick(uint64_t tick);

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();  // abandons an unfinished file (removes the temporary)
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Starts writing `path`. False (with error()) if the temporary file cannot
  // be created.
  bool open(const std::string& path);
  // Appends interleaved stereo frames.
  bool write(const int16_t* frames, size_t count);
  // Appends `count` frames of silence.
  bool write_silence(int64_t count);
  // Patches the header, closes and renames the file into place.
  bool finish();

  int64_t frames_written() const { return frames_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const char* what);
  std::FILE* file_ = nullptr;
  std::string path_;
  std::string temp_path_;
  int64_t frames_ = 0;
  std::string error_;
};

}  // namespace vemo::music
