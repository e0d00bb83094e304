// Reading and writing image files: PNG through libpng, everything else
// through the ffmpeg command-line tools, which read nearly any picture or
// video and do the scaling to 320x200.
#include "image.h"

#include "platform/png_file.h"

#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

extern char** environ;

namespace vemo::kit {

Palette narrow(const Palette& p8) {
  Palette p6{};
  for (size_t i = 0; i < p8.size(); ++i) p6[i] = narrow8(p8[i]);
  return p6;
}

Palette widen(const Palette& p6) {
  Palette p8{};
  for (size_t i = 0; i < p6.size(); ++i) p8[i] = widen6(p6[i] & 63);
  return p8;
}

namespace {

std::string byte_count(uint64_t n) {
  std::string s = std::to_string(n);
  for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3) s.insert(static_cast<size_t>(at), ",");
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
  // Written beside the target and renamed, so that a failed write never
  // leaves a half file under the real name.
  std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("cannot write " + path + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      throw Error("cannot write " + path);
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::remove(tmp.c_str());
    throw Error("cannot write " + path + ": " + std::strerror(e));
  }
}

bool is_png_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char sig[8] = {};
  in.read(reinterpret_cast<char*>(sig), 8);
  return in.gcount() == 8 && png_sig_cmp(sig, 0, 8) == 0;
}

namespace {

// Runs a program (found on PATH) and returns what it wrote to stdout. Its
// stderr passes through to ours.
std::vector<uint8_t> run_capture(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) throw Error("cannot create a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw Error("cannot run " + args[0] + ": " + std::strerror(rc) + " (install ffmpeg)");
  }
  std::vector<uint8_t> out;
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error(args[0] + " failed");
  return out;
}

struct Size {
  int width, height;
};

Size probe_size(const std::string& path) {
  auto out = run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height", "-of", "csv=p=0", path});
  int w = 0, h = 0;
  std::string s(out.begin(), out.end());
  if (std::sscanf(s.c_str(), "%d,%d", &w, &h) != 2 || w <= 0 || h <= 0)
    throw Error("cannot read " + path + ": no picture in it that ffmpeg knows");
  return {w, h};
}

// The ffmpeg filter that brings a w x h picture to 320x200. The screen is
// shown 4:3, so each of its pixels is 1.2 times taller than wide: the
// picture is scaled as if into a 320x240 box of square pixels, then
// squeezed to 200 rows.
std::string scale_filter(Size in, Fit fit) {
  double sx = 320.0 / in.width, sy = 240.0 / in.height;
  double s = fit == Fit::fit ? std::min(sx, sy) : std::max(sx, sy);
  int w = std::max(1, static_cast<int>(std::lround(in.width * s)));
  int h = std::max(1, static_cast<int>(std::lround(in.height * s * 200.0 / 240.0)));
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

std::vector<uint8_t> ffmpeg_rgba(const std::string& path, Size size, Fit fit, bool one_frame) {
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0",
                                   "-an"};
  if (one_frame) {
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
  return run_capture(args);
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  ~PngReader() {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (file) std::fclose(file);
  }
};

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
      if ((img.rgba.width == kWidth && img.rgba.height == kHeight) || fit == Fit::none) return img;
    }
  } else if (!std::filesystem::exists(path)) {
    throw Error("cannot open " + path + ": No such file or directory");
  }
  Size size = probe_size(path);
  check_pixels(path, size);
  LoadedImage img;
  img.rgba.rgba = ffmpeg_rgba(path, size, fit, true);
  bool scaled = fit != Fit::none;
  img.rgba.width = scaled ? kWidth : size.width;
  img.rgba.height = scaled ? kHeight : size.height;
  if (img.rgba.rgba.size() != static_cast<size_t>(img.rgba.width) * img.rgba.height * 4)
    throw Error("cannot read " + path + ": ffmpeg gave no whole picture");
  return img;
}

std::vector<RgbaImage> load_video_frames(const std::string& path, Fit fit) {
  if (!std::filesystem::exists(path)) throw Error("cannot open " + path + ": No such file or directory");
  Size size = probe_size(path);
  check_pixels(path, size);
  if (fit == Fit::none && (size.width != kWidth || size.height != kHeight))
    throw Error(path + " is " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                ", not 320x200: use --fit or --crop");
  auto bytes = ffmpeg_rgba(path, size, fit == Fit::none ? Fit::fit : fit, false);
  const size_t frame = static_cast<size_t>(kPixels) * 4;
  if (bytes.empty() || bytes.size() % frame != 0)
    throw Error("cannot read " + path + ": ffmpeg gave no whole frames");
  std::vector<RgbaImage> frames;
  for (size_t off = 0; off < bytes.size(); off += frame) {
    RgbaImage f;
    f.width = kWidth;
    f.height = kHeight;
    f.rgba.assign(bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + frame));
    frames.push_back(std::move(f));
  }
  return frames;
}

void write_png(const std::string& path, const IndexedImage& image) {
  std::string error;
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height ||
      !platform::write_png_file(path, {image.width, image.height, image.pixels.data(), image.palette.data()}, &error))
    throw Error("cannot write " + path + (error.empty() ? "" : ": " + error));
}

}  // namespace vemo::kit
