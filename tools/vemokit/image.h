// Images as the kit sees them: true-colour pictures read from any common
// file, and indexed 320x200 pictures with an 8-bit palette, as the show's
// pictures and animation frames are.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vemo::kit {

// A problem the user can fix: a file that cannot be read, a bad value.
// The command prints it on stderr and exits with status 1.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kWidth = 320;
constexpr int kHeight = 200;
constexpr int kPixels = kWidth * kHeight;

// 256 entries of red, green, blue.
using Palette = std::array<uint8_t, 768>;

// A VGA DAC value (0-63) widened to 8 bits so that 63 becomes 255; the
// show's loader shifts it back by two bits and gets the same value.
inline uint8_t widen6(uint8_t v6) { return static_cast<uint8_t>((v6 << 2) | (v6 >> 4)); }
// The DAC value of an 8-bit component: its top six bits.
inline uint8_t narrow8(uint8_t v8) { return static_cast<uint8_t>(v8 >> 2); }
Palette narrow(const Palette& p8);
Palette widen(const Palette& p6);

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, row-major
};

struct IndexedImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height palette indices
  Palette palette{};            // 8-bit components
};

// How a picture of another size is brought to 320x200. The screen of mode
// 13h is shown 4:3, so a 4:3 picture fills it exactly under both rules.
enum class Fit { none, fit, crop };

// A picture file read for the kit: always as true colour; a palette PNG
// also keeps its own indices and palette.
struct LoadedImage {
  RgbaImage rgba;
  std::optional<IndexedImage> indexed;
  bool transparent = false;  // it had transparent parts, now composed onto black
};

// The screen has no transparency: every pixel that is not opaque is
// composed onto black and made opaque. Tells whether there was any.
bool compose_onto_black(RgbaImage& image);

// Reads a PNG with libpng, any other image through ffmpeg (a file it cannot
// read is an Error that says so in words). Transparent parts are composed
// onto black (see compose_onto_black). With a fit
// other than none the result is 320x200 (scaled through ffmpeg); with none
// it has the file's own size.
LoadedImage load_image(const std::string& path, Fit fit);

// Called as the frames of a clip come in: the frames so far and the
// number expected (0 when the file does not tell).
using FrameSteps = std::function<void(size_t done, size_t total)>;

// A clip: every frame of a video or an animated picture, and the rate it
// was made to play at.
struct Clip {
  std::vector<RgbaImage> frames;
  double fps = 0;            // frames a second; 0 when the file tells none
  bool transparent = false;  // a frame had transparent parts, now composed onto black
};

// Every frame of a video or animated picture (an APNG, an animated GIF or
// WebP, an MP4, an FLI, anything ffmpeg reads), brought to 320x200
// (Fit::none requires that size already) and composed onto black. Animated
// WebP is read with libwebp, which ffmpeg does not read; the rest through
// ffmpeg. A file of none of these is refused with the reason.
Clip load_clip(const std::string& path, Fit fit, const FrameSteps* steps = nullptr);
// Its frames alone; *transparent is set if a frame had transparent parts.
std::vector<RgbaImage> load_video_frames(const std::string& path, Fit fit, bool* transparent = nullptr);

bool is_png_file(const std::string& path);
// A PNG with an animation control chunk before its image data (an APNG):
// libpng reads only its first frame.
bool is_animated_png(const std::string& path);
// A WebP file that holds an animation.
bool is_animated_webp(const std::string& path);

// Writes a palette PNG (8 bits a pixel), whole or not at all.
void write_png(const std::string& path, const IndexedImage& image);
// The bytes of that PNG.
std::vector<uint8_t> png_bytes(const IndexedImage& image);

// The most pixels the kit takes from a picture it reads (a photo to be
// scaled to the screen, a palette PNG): 32 megapixels, 8192x4096.
constexpr long kMaxPicturePixels = 8192L * 4096;
// The most the kit reads of a file that is held whole (a picture, a
// palette, a font); an animation is read through a MappedFile.
constexpr uint64_t kMaxInputBytes = 64u << 20;

// A whole file of at most `limit` bytes. A longer one (or a pipe or device
// that gives more) is refused with an Error that names the limit and
// `what` it is the limit of, e.g. "the most a page script's text can be".
std::vector<uint8_t> read_bytes(const std::string& path, uint64_t limit, const std::string& what);
// A whole file of at most kMaxInputBytes. Files are written beside their
// name and renamed (see output.h).
std::vector<uint8_t> read_bytes(const std::string& path);
// The first `most` bytes of a file, or all of a shorter one: for a reader
// that stops there, as the show reads only the first 20480 bytes of its
// script.
std::vector<uint8_t> read_head(const std::string& path, size_t most);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A file that is read through once rather than held: a regular file is
// mapped, so that its pages are read as they are used and cost no memory of
// the kit's own however long it is; a pipe or a device is read whole, up to
// kMaxInputBytes. A file over `limit` bytes is refused, naming `what`.
class MappedFile {
 public:
  MappedFile(const std::string& path, uint64_t limit, const std::string& what);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  void* map_ = nullptr;
  std::vector<uint8_t> held_;
};

}  // namespace vemo::kit
