// File services: data files are regular files, or they are not opened;
// nothing the show opens is ever waited on.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace vemo::platform {
namespace {

constexpr const char* kNotRegular = "not a regular file";

const char* kind_refused(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : kNotRegular;
}

// The open file as a stream. Reads and writes of a regular file never wait
// anyway; the non-blocking flag goes so that the stream behaves exactly as
// one fopen made.
std::FILE* as_stream(int fd, const char* mode, const char** reason) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = fdopen(fd, mode);
  if (!f) {
    *reason = std::strerror(errno);
    close(fd);
  }
  return f;
}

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
  // The stat keeps a device from ever being opened; the open does not wait
  // for a writer (O_NONBLOCK), and its fstat settles a file that was
  // swapped for something else between the two.
  struct stat st {};
  if (stat(name, &st) != 0) {
    *reason = std::strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = kind_refused(st);
    return nullptr;
  }
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return nullptr;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = kind_refused(st);
    close(fd);
    return nullptr;
  }
  return as_stream(fd, "rb", reason);
}

std::FILE* open_for_writing(const char* name, const char** reason) {
  // With O_NONBLOCK a FIFO that nobody reads fails at once (ENXIO) instead
  // of waiting; one that somebody reads opens, and fstat refuses it.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    *reason = errno == ENXIO ? kNotRegular : std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    *reason = kNotRegular;
    close(fd);
    return nullptr;
  }
  return as_stream(fd, "w", reason);
}

}  // namespace vemo::platform
