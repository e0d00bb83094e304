// FLI animations (file type AF11h, 320x200, 256 colours): the encoder and
// a reader that decodes a file the way the show's player steps through it
// and lists its structure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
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

// Retraces after each frame where neither the author nor the clip tells.
constexpr uint16_t kDefaultRetraces = 5;

struct FliOptions {
  uint16_t speed = kDefaultRetraces;  // retraces after each frame
  FrameCoding coding = FrameCoding::smallest;
  // Screen accesses a retrace at the speed the animation is watched at; 0
  // for no limit (vemo-play --speed native), where only the size counts.
  long budget = kVintageAccesses;
};

// The retraces a frame (1 to 65535) that come nearest to playing `fps`
// frames a second at the retrace rate of mode 13h.
uint16_t retraces_for_fps(double fps);

// The frames of an animation from the files an author has: a PNG is one
// frame (a palette PNG of 320x200 keeps its indices and palette); an APNG,
// an animated GIF or WebP, a video or an FLI gives every frame it holds.
struct AnimationSources {
  std::vector<RgbaImage> rgba;
  std::vector<IndexedImage> indexed;  // the palette PNGs' own frames ...
  bool all_indexed = true;            // ... when every frame is one
  double fps = 0;                     // the first clip's own rate; 0 when none tells one
  std::string fps_from;               // that clip
  std::vector<std::string> transparent;  // the inputs with transparent parts, now composed onto black
};
// `given`, if there, names the inputs to the user (an input read from
// standard input has a name of its own).
AnimationSources read_animation_sources(const std::vector<std::string>& inputs, Fit fit,
                                        const FrameSteps* steps = nullptr,
                                        const std::vector<std::string>* given = nullptr);

// A line on a terminal that tells how far long work has come ("encoding:
// 120 of 250 frames, 0:03 left"), drawn again at most four times a second
// and ended with a new line; nothing at all when not shown.
class FrameProgress {
 public:
  FrameProgress(std::string tool, bool shown);
  ~FrameProgress();
  // The frames done of the total of the step named; a new name starts a
  // new count of the time left.
  void step(const std::string& what, size_t done, size_t total);
  // Ends the line.
  void end();

 private:
  std::string tool_, what_;
  bool shown_, open_ = false;
  int64_t started_ns_ = 0, drawn_ns_ = 0;
};

// Encodes 320x200 indexed frames (8-bit palettes; the file keeps the top
// six bits of each component) with the ring frame after the last.
// `steps`, if given, is told the frames done as they are encoded.
std::vector<uint8_t> encode_fli(const std::vector<IndexedImage>& frames, const FliOptions& options,
                                const FrameSteps* steps = nullptr);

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

// The ways a file can part from what every reader expects, each with the
// numbers its message tells (see FliProblem).
enum class FliProblemKind : uint8_t {
  // The file and its header.
  TooShort,          // first: the file's bytes
  FileMagic,         // first: the magic
  HeaderShape,       // first, second, third: width, height and depth
  HeaderSize,        // first: the header's size, second: the file's
  SpeedHigh,         // bytes 18-19, the top of a 32-bit speed, are not 0
  FramesRead,        // first: the records read, second: the frames counted
  AfterRing,         // first: the bytes after the ring frame
  // A frame record (frame, ring).
  FrameHeaderCut,
  FrameMagic,        // first: the magic
  FrameSize,         // first: the size field, second: what the chunks take; how: FliFrameSize
  // A chunk (frame, ring, chunk; type but for ChunkHeaderCut).
  ChunkHeaderCut,
  ChunkType,
  ChunkBySize,       // first: the size field, second: what the data takes; how: FliBySize
  ChunkCut,
  ChunkSize,         // first: the size field, second: what the data takes; how: 1 when the show stops there
  ColourAbove63,     // first: the value
  LinesPastBottom,   // first: the first line, second: the lines
  NoLines,
  UnevenLine,
};

// How the show goes on after a frame whose size field and chunks disagree.
enum FliFrameSize : uint8_t { kFrameSizeOnlyTold, kFrameBySize, kFrameStops };
// How a chunk the show goes on from by its size field is drawn.
enum FliBySize : uint8_t { kBySizeWhole, kBySizeBareZero, kBySizeNoPad, kBySizeCut };

// A problem as the reader found it: its kind and numbers, put into words
// only when asked (a damaged file can have thousands).
struct FliProblem {
  FliProblemKind kind{};
  uint8_t how = 0;
  bool ring = false;  // in the ring frame rather than frame `frame`
  uint16_t type = 0;  // the chunk's type
  unsigned frame = 0, chunk = 0;
  uint64_t first = 0, second = 0, third = 0;

  std::string message() const;
  // Appends the message to s.
  void put(std::string& s) const;
  bool operator==(const FliProblem&) const = default;
};

struct FliFile {
  uint32_t size = 0;
  uint16_t frames = 0, width = 0, height = 0, depth = 0, flags = 0, speed = 0;
  std::vector<FliFrame> records;       // the counted frames, then the ring frame if there is one
  std::vector<IndexedImage> decoded;   // the picture after each record (8-bit palette, from 6-bit)
  std::vector<FliProblem> problems;    // where the file parts from what every reader expects
};

// The longest FLI: its header tells its size in 32 bits.
constexpr uint64_t kMaxFliBytes = 0xFFFFFFFF;
constexpr const char* kFliLimitWhat = "the most an FLI's header can tell";

// Reads a whole file. The stream is followed as the show's player follows
// it, by what each chunk's layout holds (pad byte included), never by the
// size fields; where those disagree it is a problem, since other readers go
// by the sizes. The screen and palette start all 0.
FliFile read_fli(std::span<const uint8_t> file, bool decode);
// read_fli, handing the picture after each record (its 64000 pixels and
// 6-bit palette, valid during the call) to `pictures` instead of keeping it;
// null for none.
using FliPictures = std::function<void(const uint8_t* pixels, const Palette& palette6)>;
FliFile scan_fli(std::span<const uint8_t> file, const FliPictures* pictures);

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
