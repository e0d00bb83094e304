// FLI animations (file type AF11h, 320x200, 256 colours): the encoder and
// a reader that decodes a file the way the show's player steps through it
// and lists its structure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image.h"
#include "platform/device.h"

namespace vemo::kit {

// Which codings the encoder may choose from for a frame's pixels. The
// single-coding choices are there to measure the encoder against.
enum class FrameCoding {
  smallest,   // the smallest of LC, BRUN, COPY, BLACK that looks right (see budget)
  copy_only,  // every frame COPY
  brun_only,  // every frame BRUN
};

// The speed the show is watched at, as screen accesses a retrace: the
// vintage speed of vemo-play (a 486 writing to an ISA VGA card).
constexpr long kVintageAccesses = platform::kSpeedVintage;

struct FliOptions {
  uint16_t speed = 5;  // retraces after each frame
  FrameCoding coding = FrameCoding::smallest;
  // Screen accesses a retrace at the speed the animation is watched at; 0
  // for no limit (vemo-play --speed native), where only the size counts.
  long budget = kVintageAccesses;
};

// Encodes 320x200 indexed frames (8-bit palettes; the file keeps the top
// six bits of each component) with the ring frame after the last.
std::vector<uint8_t> encode_fli(const std::vector<IndexedImage>& frames, const FliOptions& options);

enum : uint16_t { kColor = 11, kLc = 12, kBlack = 13, kBrun = 15, kCopy = 16 };
const char* chunk_name(uint16_t type);

struct FliChunk {
  uint32_t offset = 0;  // of the chunk header in the file
  uint32_t size = 0;    // as the header says
  uint32_t used = 0;    // as its data's layout says, header and pad byte included
  uint16_t type = 0;
  std::string detail;   // packets, lines
  long writes = 0;      // bytes the show writes to the screen for it
};

struct FliFrame {
  uint32_t offset = 0;
  uint32_t size = 0;  // as the header says
  std::vector<FliChunk> chunks;
  bool ring = false;  // the frame after the counted ones
  long writes = 0;    // bytes the show writes to the screen for it
};

struct FliFile {
  uint32_t size = 0;
  uint16_t frames = 0, width = 0, height = 0, depth = 0, flags = 0, speed = 0;
  std::vector<FliFrame> records;       // the counted frames, then the ring frame if there is one
  std::vector<IndexedImage> decoded;   // the picture after each record (8-bit palette, from 6-bit)
  std::vector<std::string> problems;   // where the file parts from what every reader expects
};

// Reads a whole file. The stream is followed as the show's player follows
// it, by what each chunk's layout holds (pad byte included), never by the
// size fields; where those disagree it is a problem, since other readers go
// by the sizes. The screen and palette start all 0.
FliFile read_fli(const std::vector<uint8_t>& file, bool decode);
// read_fli, handing the picture after each record (its 64000 pixels and
// 6-bit palette, valid during the call) to `pictures` instead of keeping it;
// null for none.
using FliPictures = std::function<void(const uint8_t* pixels, const Palette& palette6)>;
FliFile scan_fli(const std::vector<uint8_t>& file, const FliPictures* pictures);

// A frame that the show draws with more screen writes than one retrace
// allows, so that it is seen half drawn (or cleared) for `retraces`
// retraces before it stands whole.
struct TornFrame {
  unsigned frame;
  unsigned retraces;
};
// The counted frames of one pass that tear when the show is watched at
// `budget` screen accesses a retrace (none when budget is 0).
std::vector<TornFrame> torn_frames(const FliFile& fli, long budget);
// One line that names them, or "" when none tears.
std::string describe_tearing(const FliFile& fli, long budget);

// A readable account of the structure: header, then each frame's chunks.
// With a budget, each frame also tells the pixels it writes, and the frames
// that tear at that speed are named.
std::string describe_fli(const FliFile& fli, long budget = 0);

}  // namespace vemo::kit
