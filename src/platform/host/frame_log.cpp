#include "platform/host/frame_log.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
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
  // side: the file written, which takes the name path at the end ("" when
  // path itself is written).
  // (a regular file written as it goes is removed when it cannot be
  // written whole; anything else is left to its owner).
  FrameLogSink(std::FILE* file, std::string path, std::string side, bool removable)
      : file_(file), path_(std::move(path)), side_(std::move(side)), removable_(removable) {}
  ~FrameLogSink() override {
    if (file_) {
      failed_ = true;  // never finished: not a whole log
      finish();
    }
  }

  bool frame(const Frame& f) override {
    if (!file_) return true;
    // A repeated frame has the CRC of the frame before it.
    if (!f.repeat || !have_crc_) {
      // The first frame is computed even if it is marked as a repeat, since there is no earlier
      // CRC to reuse.
      crc_ = frame_crc(f);
      have_crc_ = true;
    }
    // The longest line is 20 digits of tick, 2 of mode, 8 of CRC, two spaces and a newline: 33
    // characters, well within the buffer. The format must stay the same as in frame_log_line.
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
      // The lines stay marked as unflushed, so a later wait writes them. As flushed_ns_ starts at
      // 0, the first wait flushes at once when the clock already reads 5 ms or more.
      if (now - flushed_ns_ < kFlushPeriodNs) return true;
      if (std::fflush(file_) != 0) fail();
      unflushed_ = false;
      flushed_ns_ = now;
    }
    return true;
  }

  // The log takes its name only when every line reached the disk; a log
  // that could not be written whole is removed.
  void finish() override {
    if (!file_) return;
    if (std::fclose(file_) != 0 && !failed_) fail();
    file_ = nullptr;
    if (!failed_ && !side_.empty() && std::rename(side_.c_str(), path_.c_str()) != 0) fail();
    if (failed_ && !side_.empty()) std::remove(side_.c_str());
    if (failed_ && side_.empty() && removable_) std::remove(path_.c_str());
  }

  bool failed() const override { return failed_; }

 private:
  // Reports only the first failure, and reads errno, so it must be called right after the call
  // that failed.
  void fail() {
    if (failed_) return;
    failed_ = true;
    std::fprintf(stderr, "vemo-play: cannot write the frame log %s: %s\n", path_.c_str(), std::strerror(errno));
  }

  std::FILE* file_;
  std::string path_;
  std::string side_;
  bool removable_ = false;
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
    // Ticks that never came are told but do not count as a failure.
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
  // The second call continues from the first result, so the order of the two is part of the log's
  // format.
  uint32_t crc = crc32_update(0, f.palette, sizeof f.palette);
  return crc32_update(crc, f.pixels, sizeof f.pixels);
}

std::string frame_log_line(const Frame& f) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "%" PRIu64 " %02x %08" PRIx32 "\n", f.tick, f.mode, frame_crc(f));
  return std::string(line, static_cast<size_t>(n));
}

namespace {

// A new file beside path, with an unguessable name, created for this run
// alone (never through a link in its way): its name in *side. Null with
// errno set when it cannot be made.
std::FILE* create_beside(const std::string& path, std::string* side) {
  std::filesystem::path target(path);
  std::string prefix = (target.parent_path().empty() ? std::string(".") : target.parent_path().string()) + "/." +
                       target.filename().string() + ".part-";
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return nullptr;
    std::string name = prefix;
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "w");
    if (!f) {
      int saved = errno;
      close(fd);
      unlink(name.c_str());
      errno = saved;
      return nullptr;
    }
    *side = name;
    return f;
  }
  errno = EEXIST;
  return nullptr;
}

}  // namespace

std::unique_ptr<FrameSink> open_frame_log_sink(const std::string& path, std::string* error, bool live,
                                               std::string* side_path) {
  // A log to be watched as it grows is written under its own name; any
  // other goes to a file beside it that takes the name at the end. A
  // target that is no regular file (a terminal, a pipe) is written as it is.
  struct stat st {};
  const bool regular = stat(path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
  std::string side;
  std::FILE* f = !live && regular ? create_beside(path, &side) : std::fopen(path.c_str(), "w");
  if (!f) {
    *error = "cannot create the frame log " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (side_path) *side_path = side;
  // Whole lines in big blocks: a ten-minute show logs some 42000 lines.
  if (live) {
    std::setvbuf(f, nullptr, _IOLBF, 256);
  } else {
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  }
  return std::make_unique<FrameLogSink>(f, path, side, regular);
}

std::unique_ptr<FrameSink> open_snapshot_sink(const std::string& dir, const std::set<uint64_t>& ticks,
                                              std::string* error) {
  std::error_code ec;
  // A directory that already exists is no error, and with ec given a failure is returned instead
  // of thrown.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create the snapshot directory " + dir + ": " + ec.message();
    return nullptr;
  }
  return std::make_unique<SnapshotSink>(dir, ticks);
}

}  // namespace vemo::platform
