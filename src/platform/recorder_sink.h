// The recorder: every frame, in order, none lost, to a video file through
// ffmpeg at the retrace rate of mode 13h (70.086 frames a second).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sink.h"

namespace vemo::platform {

struct RecorderOptions {
  std::string path;        // the output; its extension chooses the format
  int scale = 1;           // whole-number enlargement (nearest neighbour)
  std::string audio_path;  // a WAV whose sample 0 is retrace 0; muxed at the end if it exists
  bool progress = false;   // a progress line on stderr (a terminal) while rendering
  // A run of the same show at the same speed with no sink (a fraction of a
  // second), whose "the run took N retraces" gives the progress line its
  // total. Run before the first frame when there is a progress line.
  std::vector<std::string> count_command;
  // The pictures of each stretch of the recording encoded on its own (0: the
  // recorder's own choice). The same number gives the same file.
  uint64_t segment_pictures = 0;
  // The least time ffmpeg and ffprobe are given for a step of their work,
  // in seconds (0: 30); each step has more for each picture it handles.
  // One that takes longer is ended and the recording fails.
  double patience_s = 0;
};

// Starts ffmpeg. Returns null with the reason in *error when it cannot: a
// format it does not record (by the extension: .mp4, .mov and .m4v are
// H.264, .mkv lossless FFV1), a destination that cannot be written.
std::unique_ptr<FrameSink> open_recorder_sink(const RecorderOptions& options, std::string* error);

// The run is being stopped (a signal): every recording under way gives up
// its waits at once, keeps nothing and ends its ffmpeg. Safe to call from
// a signal handler.
void interrupt_recordings();

// How many stretches of a recording are encoded at once, each by an ffmpeg
// of its own: one a processor the run may use, at most eight, so that a
// recording's memory does not grow with the machine.
unsigned recorder_encoders();

// The enlargement used when none is given: 3 for lossy formats, 1 for
// lossless ones (.mkv).
int default_scale_for(const std::string& path);

}  // namespace vemo::platform
