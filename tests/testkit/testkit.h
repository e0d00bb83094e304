// Shared helpers for the unit tests: a fresh display device per test, a way
// to see a process end as a normal outcome, and small file fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vemo::testkit {

// Thrown by end_process while a DisplayTest runs: the show ended the process
// with this status.
struct ProcessEnded {
  int status;
};

// Every test of the show's code starts on a fresh local device (text mode,
// virtual clock, native speed, retrace 0), with end_process throwing
// ProcessEnded instead of exiting.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A temporary directory that is the current directory while it lives;
// removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  void write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
  std::string old_cwd_;
};

// A stream over bytes in memory, opened "rb"-like; close with fclose.
std::FILE* memory_stream(const std::vector<uint8_t>& bytes);

// Reads a whole file; empty if it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// Captures what the code under test writes to standard output.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string take();  // ends the capture and returns the bytes

 private:
  int saved_fd_ = -1;
  std::FILE* file_ = nullptr;
  bool done_ = false;
};

// The visible 64000 bytes of Screen, read without charging any access.
std::vector<uint8_t> visible_screen();
// The 768 palette bytes (6-bit).
std::vector<uint8_t> palette_bytes();

// zlib CRC-32 as 8 lower-case hex digits.
std::string crc32_hex(const uint8_t* data, size_t size);

}  // namespace vemo::testkit
