// The test build's open_for_reading: one name may be served from memory
// (fopencookie), every other name is opened as the shipped programs open it.
#include "testkit/memory_files.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"

namespace vemo::platform {
namespace {

// The one name served from memory (empty when none is), and its bytes.
struct ServedFile {
  std::string name;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};
ServedFile served;

// An open stream over served bytes. Its buffer is its own, so that opening
// one allocates nothing but the stream.
struct MemoryStream {
  bool open = false;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;  // may be past the end, as in a file
  char buffer[BUFSIZ];
};
constexpr int kMemoryStreams = 4;
MemoryStream memory_streams[kMemoryStreams];

ssize_t read_memory(void* cookie, char* into, std::size_t n) {
  auto* m = static_cast<MemoryStream*>(cookie);
  const std::size_t left = m->at < m->size ? m->size - m->at : 0;
  if (n > left) n = left;
  if (n == 0) return 0;
  std::memcpy(into, m->data + m->at, n);
  m->at += n;
  return static_cast<ssize_t>(n);
}

// The C libraries differ in the type of the offset (off64_t or off_t).
template <typename Offset>
int seek_memory(void* cookie, Offset* offset, int whence) {
  auto* m = static_cast<MemoryStream*>(cookie);
  int64_t from = 0;
  if (whence == SEEK_CUR) from = static_cast<int64_t>(m->at);
  if (whence == SEEK_END) from = static_cast<int64_t>(m->size);
  // A position before the start, or one no offset can hold, is refused.
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || *offset < -from ||
      *offset > INT64_MAX - from) {
    errno = EINVAL;
    return -1;
  }
  m->at = static_cast<std::size_t>(from + *offset);
  *offset = static_cast<Offset>(m->at);
  return 0;
}

int close_memory(void* cookie) {
  static_cast<MemoryStream*>(cookie)->open = false;
  return 0;
}

std::FILE* open_served(const char** reason) {
  MemoryStream* m = nullptr;
  for (MemoryStream& s : memory_streams)
    if (!s.open) {
      m = &s;
      break;
    }
  if (!m) {
    *reason = std::strerror(EMFILE);
    return nullptr;
  }
  cookie_io_functions_t io{read_memory, nullptr, seek_memory, close_memory};
  std::FILE* f = fopencookie(m, "rb", io);
  if (!f) {
    *reason = std::strerror(errno);
    return nullptr;
  }
  m->open = true;
  m->data = served.data;
  m->size = served.size;
  m->at = 0;
  std::setvbuf(f, m->buffer, _IOFBF, sizeof m->buffer);
  return f;
}

}  // namespace

void serve_from_memory(const char* name, const void* data, std::size_t size) {
  served.name = name ? name : "";
  served.data = static_cast<const unsigned char*>(data);
  served.size = size;
}

int memory_streams_open() {
  int n = 0;
  for (const MemoryStream& s : memory_streams) n += s.open;
  return n;
}

std::FILE* open_for_reading(const char* name, const char** reason) {
  if (!served.name.empty() && served.name == name) return open_served(reason);
  return open_regular_file(name, reason);
}

}  // namespace vemo::platform
