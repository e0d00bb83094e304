// File services: data files are regular files, or they are not opened;
// nothing the show opens is ever waited on.
#include "platform/file.h"
#include "platform/start_point.h"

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

void (*before_open)(const char* name) = nullptr;

}  // namespace

// Tests link a substitute of their own in its place (see file.h).
[[gnu::weak]] std::FILE* open_for_reading(const char* name, const char** reason) {
  return open_regular_file(name, reason);
}

void set_before_open(void (*hook)(const char* name)) { before_open = hook; }

std::FILE* open_regular_file(const char* name, const char** reason) {
  if (before_open) before_open(name);
  note_file_open(name);
  // The stat keeps a device from ever being opened; the open does not wait
  // for a writer (O_NONBLOCK), and its fstat settles a file that was
  // swapped for something else between the two.
  struct stat st {};
  int failed = stat(name, &st) == 0 ? 0 : errno;
  // A name that is not there as it is written may be there in another
  // case, as DOS finds it.
  DosName found;
  if (failed == ENOENT) {
    found = find_dos_name(name);
    if (found.match == DosName::clash) {
      static std::string clash;
      clash = found.text;
      *reason = clash.c_str();
      return nullptr;
    }
    if (found.match == DosName::other_case) {
      name = found.path.c_str();
      failed = stat(name, &st) == 0 ? 0 : errno;
    }
  }
  if (failed != 0) {
    *reason = std::strerror(failed);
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
