#include "testkit/testkit.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/device.h"
#include "platform/process.h"
#include "platform/retrace.h"

namespace vemo::testkit {

namespace {
[[noreturn]] void throw_process_ended(int status) { throw ProcessEnded{status}; }
}  // namespace

void DisplayTest::SetUp() {
  platform::use_local_device();
  platform::set_exit_handler(throw_process_ended);
  platform::set_retrace_observer(nullptr, nullptr);
}

void DisplayTest::TearDown() {
  platform::set_exit_handler(nullptr);
  platform::set_retrace_observer(nullptr, nullptr);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vemo-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
  old_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::current_path(old_cwd_, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
  write(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::FILE* memory_stream(const std::vector<uint8_t>& bytes) {
  // A real temporary file, so that seeking relative to the end works as
  // with the files the show reads.
  std::FILE* f = std::tmpfile();
  if (!f) return nullptr;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  file_ = std::tmpfile();
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(fileno(file_), STDOUT_FILENO);
}

std::string StdoutCapture::take() {
  if (done_) return {};
  done_ = true;
  std::fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  std::rewind(file_);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  std::fclose(file_);
  return out;
}

StdoutCapture::~StdoutCapture() { take(); }

std::vector<uint8_t> visible_screen() {
  const uint8_t* s = platform::device()->screen;
  return std::vector<uint8_t>(s, s + platform::kVisibleBytes);
}

std::vector<uint8_t> palette_bytes() {
  const uint8_t* p = platform::device()->palette;
  return std::vector<uint8_t>(p, p + platform::kPaletteBytes);
}

std::string crc32_hex(const uint8_t* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, data, static_cast<uInt>(size));
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc));
  return buf;
}

}  // namespace vemo::testkit
