// Reading and writing image files: PNG through libpng, everything else
// through the ffmpeg command-line tools, which read nearly any picture or
// video and do the scaling to 320x200.
#include "image.h"

#include "output.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <webp/demux.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

// POSIX leaves it to the program to declare this. It is handed to posix_spawnp so that the child
// gets our environment.
extern char** environ;

namespace vemo::kit {

Palette narrow(const Palette& p8) {
  Palette p6{};
  for (size_t i = 0; i < p8.size(); ++i) p6[i] = narrow8(p8[i]);
  return p6;
}

Palette widen(const Palette& p6) {
  Palette p8{};
  // The mask keeps the value within 0 to 63 even if the two high bits are set: 0x7F is taken as
  // 63.
  for (size_t i = 0; i < p6.size(); ++i) p8[i] = widen6(p6[i] & 63);
  return p8;
}

namespace {

std::string byte_count(uint64_t n) {
  // Digits copied with a comma before each group of three (inserting the
  // commas into the number's own string draws a false -Wrestrict from GCC).
  const std::string digits = std::to_string(n);
  std::string s;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
    s += digits[i];
  }
  return s;
}

int open_input(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    throw Error("cannot read " + path + ": " + std::strerror(EISDIR));
  }
  return fd;
}

// Up to `most` bytes from fd; throws on a read error.
std::vector<uint8_t> read_up_to(int fd, const std::string& path, uint64_t most) {
  std::vector<uint8_t> bytes;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), most)));
  uint8_t buf[1 << 16];
  while (bytes.size() < most) {
    ssize_t n = read(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, most - bytes.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      throw Error("cannot read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

}  // namespace

std::vector<uint8_t> read_bytes(const std::string& path, uint64_t limit, const std::string& what) {
  int fd = open_input(path);
  std::vector<uint8_t> bytes = read_up_to(fd, path, limit + 1);
  close(fd);
  if (bytes.size() > limit) throw Error(path + " is over " + byte_count(limit) + " bytes, " + what);
  return bytes;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  return read_bytes(path, kMaxInputBytes, "the most the kit reads of such a file");
}

std::vector<uint8_t> read_head(const std::string& path, size_t most) {
  int fd = open_input(path);
  std::vector<uint8_t> bytes = read_up_to(fd, path, most);
  close(fd);
  return bytes;
}

MappedFile::MappedFile(const std::string& path, uint64_t limit, const std::string& what) {
  int fd = open_input(path);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    uint64_t most = std::min(limit, kMaxInputBytes);
    held_ = read_up_to(fd, path, most + 1);
    close(fd);
    if (held_.size() > most)
      throw Error(path + " is over " + byte_count(most) + " bytes, " +
                  (most < limit ? std::string("the most the kit reads of what is not a regular file") : what));
    data_ = held_.data();
    size_ = held_.size();
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) {
    close(fd);
    throw Error(path + " is " + byte_count(size) + " bytes, over the " + byte_count(limit) + " that are " + what);
  }
  if (size > 0) {
    map_ = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      int e = errno;
      close(fd);
      throw Error("cannot read " + path + ": " + std::strerror(e));
    }
    madvise(map_, size, MADV_SEQUENTIAL);
    data_ = static_cast<const uint8_t*>(map_);
    size_ = static_cast<size_t>(size);
  }
  close(fd);
}

MappedFile::~MappedFile() {
  if (map_) munmap(map_, size_);
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  write_whole_file(path, bytes.data(), bytes.size());
}

// Judges by the content, not by the file's extension. A file that cannot be opened or is shorter
// than 8 bytes is simply not a PNG; nothing is thrown.
bool is_png_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char sig[8] = {};
  in.read(reinterpret_cast<char*>(sig), 8);
  return in.gcount() == 8 && png_sig_cmp(sig, 0, 8) == 0;
}

bool is_animated_png(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char sig[8] = {};
  in.read(reinterpret_cast<char*>(sig), 8);
  if (in.gcount() != 8 || png_sig_cmp(sig, 0, 8) != 0) return false;
  // The chunks up to the first image data: an acTL among them makes the
  // file an animation.
  for (int chunks = 0; chunks < 10000; ++chunks) {
    unsigned char head[8];
    in.read(reinterpret_cast<char*>(head), 8);
    if (in.gcount() != 8) return false;
    const uint32_t length = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
    const std::string type(reinterpret_cast<const char*>(head) + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND" || length > 0x7FFFFFFF) return false;
    in.seekg(static_cast<std::streamoff>(length) + 4, std::ios::cur);  // the data and its CRC
  }
  return false;
}

bool is_animated_webp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[21] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  // RIFF, size, WEBP, then the extended header VP8X whose flags tell an
  // animation (bit 1).
  return in.gcount() == sizeof h && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBPVP8X", 8) == 0 &&
         (h[20] & 0x02) != 0;
}

namespace {

// What a program run for the kit (ffprobe, ffmpeg) wrote, and how it ended.
struct Captured {
  std::vector<uint8_t> out;
  std::string err;
  bool ok = false;
};

// Runs a program (found on PATH) and keeps what it writes to stdout and
// stderr: the kit says in its own words what went wrong. What comes on
// stdout is told to `on_bytes` (the bytes so far) as it comes.
Captured run_capture(const std::vector<std::string>& args, const std::function<void(size_t)>* on_bytes = nullptr) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw Error("cannot create a pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw Error("cannot create a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw Error("cannot run " + args[0] + ": " + std::strerror(rc) + " (install ffmpeg)");
  }
  Captured c;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  uint8_t buf[1 << 16];
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open_pipes;
      } else if (&f == &fds[0]) {
        c.out.insert(c.out.end(), buf, buf + n);
        if (on_bytes) (*on_bytes)(c.out.size());
      } else if (c.err.size() < 4096) {
        c.err.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

// The reason in what ffmpeg or ffprobe wrote on stderr, in a few words: its
// last line, without the decoder's address or the file's name before it.
std::string ffmpeg_reason(const std::string& err, const std::string& input) {
  std::string line;
  size_t end = err.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  size_t start = err.rfind('\n', end);
  line = err.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
  if (line.size() > 1 && line[0] == '[') {
    size_t close = line.find("] ");
    if (close != std::string::npos) line = line.substr(close + 2);
  }
  if (line.rfind(input + ": ", 0) == 0) line = line.substr(input.size() + 2);
  if (line.size() > 120) line = line.substr(0, 117) + "...";
  return line;
}

// ffmpeg's name for a file: never a protocol or an option, whatever the
// file is called.
std::string ffmpeg_input(const std::string& path) { return "file:" + path; }

struct Size {
  int width, height;
};

// What ffprobe tells of the first video stream of a file.
struct Probe {
  Size size{0, 0};
  double fps = 0;     // 0 when it tells none
  size_t frames = 0;  // 0 when it tells none
};

// ffmpeg's arguments that open a file: an APNG named as such, since by its
// signature alone ffmpeg takes it for a still PNG.
std::vector<std::string> input_of(const std::string& path) {
  if (is_animated_png(path)) return {"-f", "apng", "-i", ffmpeg_input(path)};
  return {"-i", ffmpeg_input(path)};
}

// "25/1" or "30000/1001" as a number; 0 for "0/0" and the like.
double rate_of(const std::string& text) {
  unsigned long num = 0, den = 0;
  if (std::sscanf(text.c_str(), "%lu/%lu", &num, &den) != 2 || num == 0 || den == 0) return 0;
  return static_cast<double>(num) / static_cast<double>(den);
}

// `what` names what the file should be ("a picture", "a picture or
// video"), for the one line that refuses it.
Probe probe(const std::string& path, const char* what) {
  const std::string input = ffmpeg_input(path);
  std::vector<std::string> args = {"ffprobe", "-v", "error"};
  if (is_animated_png(path)) args.insert(args.end(), {"-f", "apng"});
  for (const char* a : {"-select_streams", "v:0", "-show_entries", "stream=width,height,avg_frame_rate,r_frame_rate,nb_frames",
                        "-of", "default=noprint_wrappers=1"})
    args.push_back(a);
  args.push_back(input);
  Captured c = run_capture(args);
  Probe p;
  double avg = 0, real = 0;
  std::string text(c.out.begin(), c.out.end());
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "width") p.size.width = std::atoi(value.c_str());
    else if (key == "height") p.size.height = std::atoi(value.c_str());
    else if (key == "avg_frame_rate") avg = rate_of(value);
    else if (key == "r_frame_rate") real = rate_of(value);
    else if (key == "nb_frames") p.frames = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
  }
  if (!c.ok || p.size.width <= 0 || p.size.height <= 0) {
    std::string reason = ffmpeg_reason(c.err, input);
    if (c.ok && reason.empty()) reason = "no picture in it that ffmpeg knows";
    throw Error(path + " is not " + what + " ffmpeg can read" + (reason.empty() ? "" : ": " + reason));
  }
  // The average rate is the one a clip of changing frame times plays at;
  // a stream that tells none has only its base rate.
  p.fps = avg > 0 ? avg : real;
  return p;
}

Size probe_size(const std::string& path, const char* what) { return probe(path, what).size; }

// The frames of a file that does not tell their number (a GIF, say), as
// its packets counted: a pass over the file that decodes nothing. 0 when
// ffprobe cannot tell.
size_t count_frames(const std::string& path) {
  std::vector<std::string> args = {"ffprobe", "-v", "quiet"};
  if (is_animated_png(path)) args.insert(args.end(), {"-f", "apng"});
  args.insert(args.end(), {"-select_streams", "v:0", "-count_packets", "-show_entries", "stream=nb_read_packets",
                           "-of", "csv=p=0", ffmpeg_input(path)});
  Captured c = run_capture(args);
  if (!c.ok) return 0;
  return static_cast<size_t>(std::strtoull(std::string(c.out.begin(), c.out.end()).c_str(), nullptr, 10));
}

// The ffmpeg filter that brings a w x h picture to 320x200. The screen is
// shown 4:3, so each of its pixels is 1.2 times taller than wide: the
// picture is scaled as if into a 320x240 box of square pixels, then
// squeezed to 200 rows.
std::string scale_filter(Size in, Fit fit) {
  double sx = 320.0 / in.width, sy = 240.0 / in.height;
  // The smaller factor keeps the whole picture inside the box, the larger one covers the box. For
  // 1920x1080 these are 320 / 1920 = 0.167 and 240 / 1080 = 0.222.
  double s = fit == Fit::fit ? std::min(sx, sy) : std::max(sx, sy);
  // At least 1, since a very flat picture can round to nothing: 10000x10 fitted has a height of
  // about 0.27. ffmpeg would take a 0 as the input's own size.
  int w = std::max(1, static_cast<int>(std::lround(in.width * s)));
  int h = std::max(1, static_cast<int>(std::lround(in.height * s * 200.0 / 240.0)));
  // Guards against rounding: pad needs a picture no larger than 320x200, crop one no smaller.
  // Fitted, 1920x1080 becomes 320x150 with 25 black rows above and below; cropped, it becomes
  // 427x200 and the cut starts at column 53.
  if (fit == Fit::fit) {
    w = std::min(w, kWidth);
    h = std::min(h, kHeight);
  } else {
    w = std::max(w, kWidth);
    h = std::max(h, kHeight);
  }
  std::string f = "scale=" + std::to_string(w) + ":" + std::to_string(h) +
                  ":flags=lanczos+accurate_rnd+full_chroma_int,format=rgba";
  if (fit == Fit::fit)
    f += ",pad=320:200:" + std::to_string((kWidth - w) / 2) + ":" + std::to_string((kHeight - h) / 2) +
         ":black";
  else
    f += ",crop=320:200:" + std::to_string((w - kWidth) / 2) + ":" + std::to_string((h - kHeight) / 2);
  return f;
}

// `input`, if given, opens the file in place of input_of(path).
std::vector<uint8_t> ffmpeg_rgba(const std::string& path, Size size, Fit fit, bool one_frame,
                                 const std::function<void(size_t)>* on_bytes = nullptr,
                                 const std::vector<std::string>& input = {}) {
  const std::vector<std::string> opening = input.empty() ? input_of(path) : input;
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
  for (const auto& a : opening) args.push_back(a);
  const std::string input_name = opening.back();  // after -i
  for (const char* a : {"-map", "0:v:0", "-an"}) args.push_back(a);
  if (one_frame) {
    // One picture in one thread: ffmpeg's threads for decoding and scaling
    // took longer to start than the work (0.47 s against 0.91 for a
    // 4000x3000 photo), and the picture is the same.
    args.insert(args.begin() + 4, {"-threads", "1", "-filter_threads", "1"});
    args.push_back("-frames:v");
    args.push_back("1");
  } else {
    args.push_back("-fps_mode");
    args.push_back("passthrough");
  }
  args.push_back("-vf");
  if (fit == Fit::none || (size.width == kWidth && size.height == kHeight))
    args.push_back("format=rgba");
  else
    args.push_back(scale_filter(size, fit));
  for (const char* a : {"-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"}) args.push_back(a);
  Captured c = run_capture(args, on_bytes);
  if (!c.ok) {
    std::string reason = ffmpeg_reason(c.err, input_name);
    throw Error("ffmpeg could not decode " + path + (reason.empty() ? "" : ": " + reason));
  }
  return std::move(c.out);
}

// A temporary file of its own, without a name from the start, so that
// nothing is left behind however the kit ends: a program it runs opens it
// as /proc/self/fd/N, the descriptor being handed down.
struct TempFile {
  std::string path;  // for the program the kit runs
  int fd = -1;
  TempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/vemokit-XXXXXX";
    fd = mkstemp(name.data());
    if (fd < 0) throw Error("cannot make a temporary file in " + name.substr(0, name.rfind('/')) + ": " + std::strerror(errno));
    unlink(name.c_str());
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~TempFile() {
    if (fd >= 0) close(fd);
  }
  void write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw Error("cannot write a temporary file: " + std::string(std::strerror(errno)));
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
};

struct AnimDecoder {
  WebPAnimDecoder* dec = nullptr;
  ~AnimDecoder() { WebPAnimDecoderDelete(dec); }
};

// The frames of an animated WebP, composed on its canvas by libwebp.
Clip read_animated_webp(const std::string& path, Fit fit, const FrameSteps* steps) {
  const std::vector<uint8_t> bytes = read_bytes(path);
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw Error("cannot read " + path + ": libwebp is not the one built for");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData data{bytes.data(), bytes.size()};
  AnimDecoder d;
  d.dec = WebPAnimDecoderNew(&data, &options);
  WebPAnimInfo info;
  if (!d.dec || !WebPAnimDecoderGetInfo(d.dec, &info) || info.frame_count == 0)
    throw Error("cannot read " + path + ": not an animated WebP that libwebp can read");
  const Size size{static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height)};
  const bool as_is = size.width == kWidth && size.height == kHeight;
  if (!as_is && fit == Fit::none)
    throw Error(path + " is " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                ", not 320x200: use --fit or --crop");
  if (static_cast<uint64_t>(size.width) * size.height * info.frame_count > (uint64_t{1} << 32))
    throw Error("cannot read " + path + ": an animation of " + std::to_string(info.frame_count) + " frames of " +
                std::to_string(size.width) + "x" + std::to_string(size.height) + " is too large");
  Clip clip;
  const size_t frame_bytes = static_cast<size_t>(size.width) * size.height * 4;
  std::optional<TempFile> raw;  // the frames to scale, for ffmpeg
  if (!as_is) raw.emplace();
  int last_ms = 0;
  size_t count = 0;
  while (WebPAnimDecoderHasMoreFrames(d.dec)) {
    uint8_t* pixels = nullptr;
    int timestamp = 0;  // the end of the frame, in milliseconds
    if (!WebPAnimDecoderGetNext(d.dec, &pixels, &timestamp))
      throw Error("cannot read " + path + ": frame " + std::to_string(count) + " is damaged");
    last_ms = timestamp;
    ++count;
    if (as_is) {
      RgbaImage f;
      f.width = kWidth;
      f.height = kHeight;
      f.rgba.assign(pixels, pixels + frame_bytes);
      if (compose_onto_black(f)) clip.transparent = true;
      clip.frames.push_back(std::move(f));
    } else {
      raw->write_all(pixels, frame_bytes);
    }
    if (steps) (*steps)(count, info.frame_count);
  }
  if (last_ms > 0) clip.fps = 1000.0 * static_cast<double>(count) / last_ms;
  if (as_is) return clip;
  const std::vector<std::string> input = {"-f", "rawvideo", "-pix_fmt", "rgba", "-video_size",
                                          std::to_string(size.width) + "x" + std::to_string(size.height),
                                          "-i", ffmpeg_input(raw->path)};
  auto scaled = ffmpeg_rgba(raw->path, size, fit, false, nullptr, input);
  const size_t frame = static_cast<size_t>(kPixels) * 4;
  if (scaled.size() != frame * count) throw Error("cannot read " + path + ": ffmpeg did not scale every frame");
  for (size_t off = 0; off < scaled.size(); off += frame) {
    RgbaImage f;
    f.width = kWidth;
    f.height = kHeight;
    f.rgba.assign(scaled.begin() + static_cast<long>(off), scaled.begin() + static_cast<long>(off + frame));
    if (compose_onto_black(f)) clip.transparent = true;
    clip.frames.push_back(std::move(f));
  }
  return clip;
}

// Releases libpng's structures and the file on every way out of read_png, including an exception.
// The info pointer is passed on only if it was created.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  ~PngReader() {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) std::fclose(file);
  }
};

// libpng requires that an error handler does not return. Throwing meets that and does away with
// the usual setjmp, and read_png adds the path to the message.
[[noreturn]] void png_fail(png_structp, png_const_charp msg) { throw Error(msg); }
void png_warn(png_structp, png_const_charp) {}

LoadedImage read_png(const std::string& path) {
  PngReader r;
  r.file = std::fopen(path.c_str(), "rb");
  if (!r.file) throw Error("cannot open " + path + ": " + std::strerror(errno));
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  r.info = png_create_info_struct(r.png);
  LoadedImage out;
  try {
    png_init_io(r.png, r.file);
    png_read_info(r.png, r.info);
    int w = static_cast<int>(png_get_image_width(r.png, r.info));
    int h = static_cast<int>(png_get_image_height(r.png, r.info));
    if (static_cast<long>(w) * h > kMaxPicturePixels) throw Error("picture too large");
    int type = png_get_color_type(r.png, r.info);
    int depth = png_get_bit_depth(r.png, r.info);
    if (type == PNG_COLOR_TYPE_PALETTE) {
      // Keep the file's own indices and palette; they become the picture's.
      png_colorp plte = nullptr;
      int n = 0;
      png_get_PLTE(r.png, r.info, &plte, &n);
      IndexedImage ix;
      ix.width = w;
      ix.height = h;
      for (int i = 0; i < n && i < 256; ++i) {
        ix.palette[3 * i] = plte[i].red;
        ix.palette[3 * i + 1] = plte[i].green;
        ix.palette[3 * i + 2] = plte[i].blue;
      }
      if (depth < 8) png_set_packing(r.png);
      png_read_update_info(r.png, r.info);
      ix.pixels.resize(static_cast<size_t>(w) * h);
      std::vector<png_bytep> rows(h);
      for (int y = 0; y < h; ++y) rows[y] = ix.pixels.data() + static_cast<size_t>(y) * w;
      png_read_image(r.png, rows.data());
      out.rgba.width = w;
      out.rgba.height = h;
      out.rgba.rgba.resize(static_cast<size_t>(w) * h * 4);
      for (size_t i = 0; i < ix.pixels.size(); ++i) {
        const uint8_t* c = &ix.palette[3 * ix.pixels[i]];
        out.rgba.rgba[4 * i] = c[0];
        out.rgba.rgba[4 * i + 1] = c[1];
        out.rgba.rgba[4 * i + 2] = c[2];
        out.rgba.rgba[4 * i + 3] = 255;
      }
      out.indexed = std::move(ix);
      return out;
    }
    if (depth == 16) png_set_strip_16(r.png);
    if (depth < 8 && type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(r.png);
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r.png);
    png_set_filler(r.png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(r.png, r.info);
    out.rgba.width = w;
    out.rgba.height = h;
    out.rgba.rgba.resize(static_cast<size_t>(w) * h * 4);
    std::vector<png_bytep> rows(h);
    for (int y = 0; y < h; ++y) rows[y] = out.rgba.rgba.data() + static_cast<size_t>(y) * w * 4;
    png_read_image(r.png, rows.data());
  } catch (const Error& e) {
    throw Error("cannot read " + path + ": " + e.what());
  }
  return out;
}

}  // namespace

bool compose_onto_black(RgbaImage& image) {
  bool transparent = false;
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    unsigned a = image.rgba[i + 3];
    if (a == 255) continue;
    transparent = true;
    for (size_t k = 0; k < 3; ++k) image.rgba[i + k] = static_cast<uint8_t>((image.rgba[i + k] * a + 127) / 255);
    image.rgba[i + 3] = 255;
  }
  return transparent;
}

namespace {

// A picture of more pixels than the kit takes is refused before it is
// decoded: a small file can hold a vast plain picture.
void check_pixels(const std::string& path, Size size) {
  if (static_cast<long>(size.width) * size.height > kMaxPicturePixels)
    throw Error(path + " is " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                ", more than the " + std::to_string(kMaxPicturePixels) +
                " pixels (32 megapixels) the kit takes from a picture: scale it down first");
}

// The size a PNG's header gives.
Size png_size(const std::string& path) {
  auto head = read_head(path, 24);
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]);
  };
  if (head.size() < 24 || std::memcmp(head.data() + 12, "IHDR", 4) != 0)
    throw Error("cannot read " + path + ": a PNG without its header");
  uint32_t w = be32(16), h = be32(20);
  if (w > 0x7FFFFFFF || h > 0x7FFFFFFF) throw Error("cannot read " + path + ": a PNG of an impossible size");
  return {static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace

LoadedImage load_image(const std::string& path, Fit fit) {
  if (is_png_file(path)) {
    Size s = png_size(path);
    check_pixels(path, s);
    // A picture of another size to be fitted is read by ffmpeg, which
    // scales it as it goes.
    if ((s.width == kWidth && s.height == kHeight) || fit == Fit::none) {
      LoadedImage img = read_png(path);
      if ((img.rgba.width == kWidth && img.rgba.height == kHeight) || fit == Fit::none) {
        img.transparent = compose_onto_black(img.rgba);
        return img;
      }
    }
  } else if (!std::filesystem::exists(path)) {
    throw Error("cannot open " + path + ": No such file or directory");
  }
  // A PNG's header tells its size (ffprobe would decode the whole picture
  // to tell it).
  Size size = is_png_file(path) ? png_size(path) : probe_size(path, "a picture");
  check_pixels(path, size);
  LoadedImage img;
  img.rgba.rgba = ffmpeg_rgba(path, size, fit, true);
  bool scaled = fit != Fit::none;
  img.rgba.width = scaled ? kWidth : size.width;
  img.rgba.height = scaled ? kHeight : size.height;
  if (img.rgba.rgba.size() != static_cast<size_t>(img.rgba.width) * img.rgba.height * 4)
    throw Error("cannot read " + path + ": ffmpeg gave no whole picture");
  img.transparent = compose_onto_black(img.rgba);
  return img;
}

Clip load_clip(const std::string& path, Fit fit, const FrameSteps* steps) {
  if (!std::filesystem::exists(path)) throw Error("cannot open " + path + ": No such file or directory");
  if (is_animated_webp(path)) return read_animated_webp(path, fit, steps);
  Probe p = probe(path, "a picture or video");
  const Size size = p.size;
  check_pixels(path, size);
  if (steps && p.frames == 0) p.frames = count_frames(path);  // for "N of TOTAL frames"
  if (p.frames > 65535)
    throw Error(path + " has " + std::to_string(p.frames) +
                " frames, more than the 65535 an animation holds: cut it shorter first");
  if (fit == Fit::none && (size.width != kWidth || size.height != kHeight))
    throw Error(path + " is " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                ", not 320x200: use --fit or --crop");
  const size_t frame = static_cast<size_t>(kPixels) * 4;
  const std::function<void(size_t)> on_bytes = [&](size_t bytes) {
    if (steps) (*steps)(bytes / frame, p.frames);
  };
  auto bytes = ffmpeg_rgba(path, size, fit == Fit::none ? Fit::fit : fit, false, steps ? &on_bytes : nullptr);
  if (bytes.empty() || bytes.size() % frame != 0)
    throw Error("cannot read " + path + ": ffmpeg gave no whole frames");
  Clip clip;
  clip.fps = p.fps;
  for (size_t off = 0; off < bytes.size(); off += frame) {
    RgbaImage f;
    f.width = kWidth;
    f.height = kHeight;
    f.rgba.assign(bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + frame));
    if (compose_onto_black(f)) clip.transparent = true;
    clip.frames.push_back(std::move(f));
  }
  return clip;
}

std::vector<RgbaImage> load_video_frames(const std::string& path, Fit fit, bool* transparent) {
  Clip clip = load_clip(path, fit);
  if (transparent && clip.transparent) *transparent = true;
  return std::move(clip.frames);
}

void write_png(const std::string& path, const IndexedImage& image) {
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height) throw Error("cannot write " + path);
  std::vector<uint8_t> bytes = png_bytes(image);
  write_whole_file(path, bytes.data(), bytes.size());
}

std::vector<uint8_t> png_bytes(const IndexedImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB_COLORMAP;
  png.colormap_entries = 256;
  png_alloc_size_t size = 0;
  if (png_image_write_get_memory_size(png, size, 0, image.pixels.data(), 0, image.palette.data())) {
    std::vector<uint8_t> bytes(size);
    if (png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, image.palette.data())) {
      bytes.resize(size);
      return bytes;
    }
  }
  std::string why = png.message;
  png_image_free(&png);
  throw Error("cannot make a PNG" + (why.empty() ? "" : ": " + why));
}

}  // namespace vemo::kit
