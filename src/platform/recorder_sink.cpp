// The recorder sink: raw RGB frames into an ffmpeg process.
//
// Frames go down a pipe as rgb24 at 25175000/359200 frames a second (the
// exact retrace rate); ffmpeg encodes them into a temporary file beside the
// output. At the end, when the music player left a WAV of the run, a second
// ffmpeg pass muxes it in (the audio padded or cut to the video's length);
// then the temporary file takes the output's name. A failed run leaves no
// half-written output behind.
#include "platform/recorder_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/retrace.h"

namespace vemo::platform {
namespace {

std::string extension_of(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  for (char c : s) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// Runs argv with stdin from a pipe (when want_pipe) and stdout/stderr quiet.
pid_t spawn(const std::vector<std::string>& args, int* pipe_fd) {
  int fds[2] = {-1, -1};
  if (pipe_fd && pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a host killed outright leaves no encoder writing
    if (pipe_fd) dup2(fds[0], STDIN_FILENO);
    else {
      int null_in = open("/dev/null", O_RDONLY);
      dup2(null_in, STDIN_FILENO);
    }
    int null_out = open("/dev/null", O_WRONLY);
    dup2(null_out, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "vemo-play: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  if (pipe_fd) {
    close(fds[0]);
    *pipe_fd = fds[1];
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class RecorderSink final : public FrameSink {
 public:
  explicit RecorderSink(RecorderOptions options) : options_(std::move(options)) {
    scale_ = options_.scale > 0 ? options_.scale : default_scale_for(options_.path);
    temp_path_ = options_.path + ".part";
    std::string ext = extension_of(options_.path);
    if (!ext.empty()) temp_path_ += "." + ext;
    rgb_.resize(64000 * 3);
  }

  ~RecorderSink() override {
    if (!finished_) abandon();
  }

  bool start(std::string* error) {
    signal(SIGPIPE, SIG_IGN);  // a dead ffmpeg shows as a failed write, not a killed host
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "rawvideo", "-pix_fmt", "rgb24",
                                     "-s", "320x200", "-framerate", "25175000/359200", "-i", "pipe:0",
                                     // Enlarged by whole factors, each VGA pixel a sharp block;
                                     // 320x200 pixels filled a 4:3 monitor: each is 5:6 wide.
                                     "-vf", scale_filter()};
    for (const auto& a : split_words(encoder_arguments_for(options_.path))) args.push_back(a);
    args.push_back(temp_path_);
    pid_ = spawn(args, &pipe_fd_);
    if (pid_ < 0) {
      *error = std::string("cannot start ffmpeg: ") + std::strerror(errno);
      return false;
    }
    started_ns_ = monotonic_ns();
    return true;
  }

  bool frame(const Frame& f) override {
    if (pipe_fd_ < 0) return true;
    if (!f.repeat || frames_ == 0) expand(f);  // a repeated frame is the RGB of the one before
    const uint8_t* p = rgb_.data();
    size_t left = rgb_.size();
    while (left > 0) {
      ssize_t n = write(pipe_fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "\nvemo-play: ffmpeg stopped taking frames: %s\n", std::strerror(errno));
        close(pipe_fd_);
        pipe_fd_ = -1;
        failed_ = true;
        return true;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    ++frames_;
    if (options_.progress) show_progress(false);
    return true;
  }

  // A recording that was not written fails the run.
  bool failed() const override { return failed_; }

  std::vector<std::string> temporary_files() const override { return {temp_path_, muxed_path()}; }
  std::vector<int> helper_processes() const override {
    if (pid_ > 0) return {static_cast<int>(pid_)};
    return {};
  }

  void finish() override {
    finished_ = true;
    if (options_.progress) show_progress(true);
    if (pipe_fd_ >= 0) close(pipe_fd_);
    pipe_fd_ = -1;
    int status = pid_ > 0 ? wait_for(pid_) : 1;
    pid_ = -1;
    if (failed_ || status != 0 || frames_ == 0) {
      std::fprintf(stderr, "vemo-play: recording failed (ffmpeg status %d, %llu frames); %s not written\n", status,
                   static_cast<unsigned long long>(frames_), options_.path.c_str());
      std::remove(temp_path_.c_str());
      failed_ = true;
      return;
    }
    struct stat st;
    if (!options_.audio_path.empty() && stat(options_.audio_path.c_str(), &st) == 0 && st.st_size > 44) {
      std::string muxed = muxed_path();
      std::string ext = extension_of(options_.path);
      std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                       // Sample 0 of the music is retrace 0, and the video's first
                                       // frame is retrace 1: the music starts one retrace in.
                                       "-i", temp_path_, "-ss", one_retrace_text(), "-i", options_.audio_path,
                                       "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy",
                                       "-af", "apad", "-t", duration_text()};
      if (ext == "mp4" || ext == "mov" || ext == "m4v") {
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
      } else if (ext == "mkv") {
        args.insert(args.end(), {"-c:a", "flac"});
      }
      args.push_back(muxed);
      pid_t mux = spawn(args, nullptr);
      if (mux > 0 && wait_for(mux) == 0) {
        std::rename(muxed.c_str(), temp_path_.c_str());
      } else {
        std::remove(muxed.c_str());
        std::fprintf(stderr, "vemo-play: could not add the music; the video has no sound\n");
      }
    }
    if (std::rename(temp_path_.c_str(), options_.path.c_str()) != 0) {
      std::fprintf(stderr, "vemo-play: cannot write %s: %s\n", options_.path.c_str(), std::strerror(errno));
      std::remove(temp_path_.c_str());
      failed_ = true;
      return;
    }
    std::fprintf(stderr, "vemo-play: recorded %llu frames (%.1f s of show) to %s\n",
                 static_cast<unsigned long long>(frames_), frames_ / kRetraceHz, options_.path.c_str());
  }

 private:
  // The output with the music, before it takes the output's name.
  std::string muxed_path() const {
    std::string ext = extension_of(options_.path);
    return options_.path + ".mux" + (ext.empty() ? "" : "." + ext);
  }

  std::string scale_filter() const {
    if (scale_ == 1) return "setsar=5/6";
    return "scale=" + std::to_string(320 * scale_) + ":" + std::to_string(200 * scale_) + ":flags=neighbor,setsar=5/6";
  }

  void expand(const Frame& f) {
    uint8_t lut[256][3];
    for (int i = 0; i < 256; ++i)
      for (int c = 0; c < 3; ++c) {
        uint8_t v = f.mode == 0x13 ? f.palette[i * 3 + c] : 0;
        lut[i][c] = static_cast<uint8_t>((v << 2) | (v >> 4));
      }
    uint8_t* out = rgb_.data();
    for (int o = 0; o < 64000; ++o) {
      const uint8_t* c = lut[f.mode == 0x13 ? f.pixels[o] : 0];
      *out++ = c[0];
      *out++ = c[1];
      *out++ = c[2];
    }
  }


  static std::string one_retrace_text() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", 1.0 / kRetraceHz);
    return buf;
  }

  // The video's length in seconds, to cut the padded audio at.
  std::string duration_text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", frames_ / kRetraceHz);
    return buf;
  }

  void show_progress(bool last) {
    int64_t now = monotonic_ns();
    if (!last && now - last_progress_ns_ < 250000000) return;
    last_progress_ns_ = now;
    double elapsed = (now - started_ns_) / 1e9;
    double show_s = frames_ / kRetraceHz;
    std::fprintf(stderr, "\rrecording %s: %llu frames, %d:%04.1f of show, %.0f frames/s%s", options_.path.c_str(),
                 static_cast<unsigned long long>(frames_), static_cast<int>(show_s) / 60,
                 show_s - 60 * (static_cast<int>(show_s) / 60), elapsed > 0 ? frames_ / elapsed : 0.0,
                 last ? "\n" : "   ");
  }

  void abandon() {
    if (pipe_fd_ >= 0) close(pipe_fd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_for(pid_);
    }
    std::remove(temp_path_.c_str());
  }

  RecorderOptions options_;
  int scale_ = 1;
  std::string temp_path_;
  std::vector<uint8_t> rgb_;
  pid_t pid_ = -1;
  int pipe_fd_ = -1;
  uint64_t frames_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  int64_t started_ns_ = 0;
  int64_t last_progress_ns_ = 0;
};

}  // namespace

int default_scale_for(const std::string& path) {
  // Lossy codecs halve the colour resolution; three times larger keeps every
  // VGA pixel's colour its own. Lossless files keep the frames as they are.
  std::string ext = extension_of(path);
  return (ext == "mkv" || ext == "nut" || ext == "avi") ? 1 : 3;
}

std::string encoder_arguments_for(const std::string& path) {
  std::string ext = extension_of(path);
  if (ext == "mp4" || ext == "mov" || ext == "m4v")
    return "-c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p -movflags +faststart";
  if (ext == "mkv") return "-c:v ffv1 -level 3";
  return "";
}

std::unique_ptr<FrameSink> open_recorder_sink(const RecorderOptions& options, std::string* error) {
  auto sink = std::make_unique<RecorderSink>(options);
  if (!sink->start(error)) return nullptr;
  return sink;
}

}  // namespace vemo::platform
