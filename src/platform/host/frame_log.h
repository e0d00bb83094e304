// The frame log and snapshot sinks of the host.
//
// The frame log is how tests and outside tools see a whole show: one line
// per retrace, in order, "<tick> <mode> <crc>\n" -- the tick counted from 1,
// the mode as two lower-case hex digits, and the zlib CRC-32 (8 lower-case
// hex digits) of the 768 palette bytes followed by the 64000 visible bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/sink.h"

namespace vemo::platform {

// The CRC-32 of the frame: palette first, then the visible picture.
uint32_t frame_crc(const Frame& f);

// The frame's line of the frame log, "\n" included.
std::string frame_log_line(const Frame& f);

// Opens FILE for the frame log. Null with the reason in *error when it
// cannot be created. The log is written to a new file beside FILE (its
// name in *side_path), which takes FILE's name when the sink finishes with
// every line written; a log that cannot be written whole is removed, and
// FILE is left as it was. A live log is written to FILE itself, line by
// line, so that it can be watched while the show runs in the real clock
// (it is removed when it cannot be written whole); so is a FILE that is no
// regular file (a terminal, a pipe). Otherwise in big blocks.
std::unique_ptr<FrameSink> open_frame_log_sink(const std::string& path, std::string* error, bool live = false,
                                               std::string* side_path = nullptr);

// Writes the frames of the given ticks as DIR/<tick>.png, the ticks padded
// with zeros to the width of the last, so that the names sort (DIR created when
// missing). At the end it reports, on stderr, ticks that never came. Null
// with the reason in *error when DIR cannot be made.
std::unique_ptr<FrameSink> open_snapshot_sink(const std::string& dir, const std::set<uint64_t>& ticks,
                                              std::string* error);

}  // namespace vemo::platform
