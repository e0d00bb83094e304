/*
 * Streams 16-bit stereo audio into a WAV file and converts retrace counts to frame positions. A
 * writer goes through open, any number of writes, then finish, which rewrites the header from the
 * frame count and renames the temporary file to its target. The open stream marks a file in
 * progress: once it is null, write and finish return false and the destructor has nothing to
 * remove.
 */
#include "music/wav.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace vemo::music {
namespace {

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr size_t kHeaderBytes = 44;
constexpr int kBytesPerFrame = kChannels * 2;

void fill_header(uint8_t* h, uint32_t data_bytes) {
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36: five frames give 36 +
  // 20 = 56.
  put_u32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);  // size of the fmt chunk
  put_u16(h + 20, 1);   // PCM
  put_u16(h + 22, kChannels);
  put_u32(h + 24, kSampleRate);
  put_u32(h + 28, kSampleRate * kBytesPerFrame);
  put_u16(h + 32, kBytesPerFrame);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
}

}  // namespace

// Multiplying before dividing keeps the fraction until the end: tick 1 gives 3168144 / 5035 = 629.
// The product fits 64 bits up to about 2.9e12 ticks.
int64_t sample_at_tick(uint64_t tick) {
  // 44100 * 800 * 449 / 25175000 reduces to 3168144 / 5035.
  return static_cast<int64_t>(tick) * 3168144 / 5035;
}

WavWriter::~WavWriter() {
  if (file_) {
    std::fclose(file_);
    unlink(temp_path_.c_str());
  }
}

bool WavWriter::fail(const char* what) {
  // The message is built first because closing and unlinking may change errno.
  error_ = std::string(what) + " " + path_ + ": " + std::strerror(errno);
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
    unlink(temp_path_.c_str());
  }
  return false;
}

bool WavWriter::open(const std::string& path) {
  path_ = path;
  // The process id keeps two processes writing the same target out of each other's temporary file.
  temp_path_ = path + ".part-" + std::to_string(getpid());
  frames_ = 0;
  file_ = std::fopen(temp_path_.c_str(), "wb");
  if (!file_) return fail("cannot create");
  uint8_t header[kHeaderBytes];
  fill_header(header, 0);
  if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) return fail("cannot write");
  return true;
}

bool WavWriter::write(const int16_t* frames, size_t count) {
  if (!file_) return false;
  // Little-endian on disk, whatever the machine.
  std::vector<uint8_t> bytes(count * kBytesPerFrame);
  for (size_t i = 0; i < count * kChannels; ++i) put_u16(&bytes[2 * i], static_cast<uint16_t>(frames[i]));
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return fail("cannot write");
  frames_ += static_cast<int64_t>(count);
  return true;
}

bool WavWriter::write_silence(int64_t count) {
  // Silence goes out in blocks of at most 4096 frames, so 10000 frames become 4096, 4096 and 1808.
  // A count of zero or less writes nothing and succeeds.
  std::vector<int16_t> zeros(4096 * kChannels, 0);
  while (count > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(count, 4096));
    if (!write(zeros.data(), n)) return false;
    count -= static_cast<int64_t>(n);
  }
  return true;
}

bool WavWriter::finish() {
  if (!file_) return false;
  int64_t data_bytes = frames_ * kBytesPerFrame;
  // The RIFF size must fit 32 bits, which allows 1073741814 frames, about 6 hours 45 minutes.
  if (data_bytes > 0xffffffffLL - 36) {
    // No system call failed here, so errno is set by hand for fail() to describe.
    errno = EFBIG;
    return fail("too long for a WAV file:");
  }
  uint8_t header[kHeaderBytes];
  fill_header(header, static_cast<uint32_t>(data_bytes));
  if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, file_) != sizeof header)
    return fail("cannot write");
  // Buffered data may reach the disk only now, so a full disk can show up here. The stream is gone
  // even when fclose fails; calling fail() would close it a second time.
  if (std::fclose(file_) != 0) {
    file_ = nullptr;
    unlink(temp_path_.c_str());
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  file_ = nullptr;
  if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    error_ = "cannot create " + path_ + ": " + std::strerror(errno);
    unlink(temp_path_.c_str());
    return false;
  }
  return true;
}

}  // namespace vemo::music
