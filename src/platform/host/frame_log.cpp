#include "platform/host/frame_log.h"

#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/crc32.h"
#include "platform/png.h"
#include "platform/retrace.h"

namespace vemo::platform {
namespace {

constexpr int64_t kFlushPeriodNs = 5000000;

class FrameLogSink final : public FrameSink {
 public:
  FrameLogSink(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
  ~FrameLogSink() override { finish(); }

  bool frame(const Frame& f) override {
    if (!file_) return true;
    // A repeated frame has the CRC of the frame before it.
    if (!f.repeat || !have_crc_) {
      crc_ = frame_crc(f);
      have_crc_ = true;
    }
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%" PRIu64 " %02x %08" PRIx32 "\n", f.tick, f.mode, crc_);
    std::string line(buf, static_cast<size_t>(n));
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) fail();
    unflushed_ = true;
    return true;
  }

  // While the host waits for the show, the lines so far reach the file, so
  // that the log can be watched as the show runs -- every few milliseconds,
  // not at every wait: the host waits at nearly every retrace.
  bool idle() override {
    if (file_ && unflushed_) {
      int64_t now = monotonic_ns();
      if (now - flushed_ns_ < kFlushPeriodNs) return true;
      if (std::fflush(file_) != 0) fail();
      unflushed_ = false;
      flushed_ns_ = now;
    }
    return true;
  }

  void finish() override {
    if (!file_) return;
    if (std::fclose(file_) != 0 && !failed_) {
      failed_ = true;
      std::fprintf(stderr, "vemo-play: cannot write the frame log %s: %s\n", path_.c_str(), std::strerror(errno));
    }
    file_ = nullptr;
  }

  bool failed() const override { return failed_; }

 private:
  void fail() {
    if (failed_) return;
    failed_ = true;
    std::fprintf(stderr, "vemo-play: cannot write the frame log %s: %s\n", path_.c_str(), std::strerror(errno));
  }

  std::FILE* file_;
  std::string path_;
  bool failed_ = false;
  uint32_t crc_ = 0;
  bool have_crc_ = false;
  bool unflushed_ = false;
  int64_t flushed_ns_ = 0;
};

class SnapshotSink final : public FrameSink {
 public:
  // The names are padded to the width of the last tick, so that they sort.
  SnapshotSink(std::string dir, std::set<uint64_t> ticks)
      : dir_(std::move(dir)),
        pending_(std::move(ticks)),
        width_(pending_.empty() ? 1 : static_cast<int>(std::to_string(*pending_.rbegin()).size())) {}

  bool frame(const Frame& f) override {
    if (pending_.empty()) return true;
    // A repeated frame shows the picture of the last whole one, kept here
    // while a snapshot may still need it.
    if (!f.repeat) std::memcpy(last_.get(), &f, sizeof(Frame));
    last_->tick = f.tick;
    auto it = pending_.find(f.tick);
    if (it == pending_.end()) return true;
    pending_.erase(it);
    char name[32];
    std::snprintf(name, sizeof name, "%0*" PRIu64 ".png", width_, f.tick);
    std::string path = dir_ + "/" + name;
    std::string error;
    if (!write_frame_png(path, *last_, &error)) {
      std::fprintf(stderr, "vemo-play: cannot write the snapshot %s: %s\n", path.c_str(), error.c_str());
      failed_ = true;
    }
    return true;
  }

  void finish() override {
    for (uint64_t t : pending_)
      std::fprintf(stderr, "vemo-play: no snapshot of tick %" PRIu64 ": the run ended before it\n", t);
    pending_.clear();
  }

  bool failed() const override { return failed_; }

 private:
  bool failed_ = false;
  std::string dir_;
  std::set<uint64_t> pending_;
  int width_;
  std::unique_ptr<Frame> last_ = std::make_unique<Frame>();
};

}  // namespace

uint32_t frame_crc(const Frame& f) {
  uint32_t crc = crc32_update(0, f.palette, sizeof f.palette);
  return crc32_update(crc, f.pixels, sizeof f.pixels);
}

std::string frame_log_line(const Frame& f) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "%" PRIu64 " %02x %08" PRIx32 "\n", f.tick, f.mode, frame_crc(f));
  return std::string(line, static_cast<size_t>(n));
}

std::unique_ptr<FrameSink> open_frame_log_sink(const std::string& path, std::string* error, bool live) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    *error = "cannot create the frame log " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Whole lines in big blocks: a ten-minute show logs some 42000 lines.
  if (live) {
    std::setvbuf(f, nullptr, _IOLBF, 256);
  } else {
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  }
  return std::make_unique<FrameLogSink>(f, path);
}

std::unique_ptr<FrameSink> open_snapshot_sink(const std::string& dir, const std::set<uint64_t>& ticks,
                                              std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create the snapshot directory " + dir + ": " + ec.message();
    return nullptr;
  }
  return std::make_unique<SnapshotSink>(dir, ticks);
}

}  // namespace vemo::platform
