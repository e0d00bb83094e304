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

std::vector<uint8_t> make_pcx(const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& palette) {
  std::vector<uint8_t> out(128, 0);
  out[0] = 10;  // manufacturer
  out[1] = 5;   // version
  out[2] = 1;   // run-length encoded
  out[3] = 8;   // bits per pixel
  out[8] = 319 & 0xff;
  out[9] = 319 >> 8;
  out[10] = 199;
  out[65] = 1;    // planes
  out[66] = 320 & 0xff;
  out[67] = 320 >> 8;
  for (int row = 0; row < 200; ++row) {
    const uint8_t* p = pixels.data() + row * 320;
    int x = 0;
    while (x < 320) {
      int n = 1;
      while (x + n < 320 && n < 63 && p[x + n] == p[x]) ++n;
      if (n == 1 && p[x] < 0xC0) {
        out.push_back(p[x]);
      } else {
        out.push_back(static_cast<uint8_t>(0xC0 | n));
        out.push_back(p[x]);
      }
      x += n;
    }
  }
  if (!palette.empty()) {
    out.push_back(12);
    out.insert(out.end(), palette.begin(), palette.end());
  }
  return out;
}

std::vector<uint8_t> make_empty_fli(uint16_t frames, uint16_t speed) {
  std::vector<uint8_t> out(128, 0);
  auto put16 = [&out](size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v & 0xff);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put16(4, 0xAF11);
  put16(6, frames);
  put16(8, 320);
  put16(10, 200);
  put16(12, 8);
  put16(16, speed);
  // The counted frames and the ring frame, each a bare frame header.
  for (int f = 0; f <= frames; ++f) {
    size_t at = out.size();
    out.resize(at + 16, 0);
    out[at] = 16;
    put16(at + 4, 0xF1FA);
  }
  uint32_t size = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(size >> (8 * i));
  return out;
}

}  // namespace vemo::testkit
