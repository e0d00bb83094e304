// Copying a file's bytes from one descriptor to another, a sparse file as
// sparse: the batch's copy of the player and the host's private copy of a
// show both use it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vemo::platform {

// Writes bytes [from, to) of `in` at the same place in `out` (to < 0: up to
// the end of the file); false with errno set on a failure.
inline bool copy_bytes(int in, int out, off_t from, off_t to) {
  char buf[1 << 16];
  for (off_t at = from; to < 0 || at < to;) {
    size_t want = sizeof buf;
    if (to >= 0) want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(sizeof buf)));
    ssize_t n = pread(in, buf, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(out, buf + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
    at += n;
  }
  return true;
}

// Copies the whole of `in` to the empty `out`. A sparse file stays sparse:
// only its data is read and written, its holes are left as holes (a 4 GB
// file of nothing takes no time and no disk).
inline bool copy_file_bytes(int in, int out, off_t size) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  off_t at = 0;
  while (at < size) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole to the end
    if (data < 0) return copy_bytes(in, out, at, -1);  // a file system that cannot tell: every byte
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return copy_bytes(in, out, data, -1);
    if (!copy_bytes(in, out, data, hole)) return false;
    at = hole;
  }
  const off_t rest = std::max(at, size);
#else
  const off_t rest = 0;  // no way to ask for the holes: every byte
#endif
  // What a file that tells no size (or grew) holds beyond it, then its
  // length with the last hole.
  if (!copy_bytes(in, out, rest, -1)) return false;
  struct stat now {};
  if (fstat(out, &now) != 0) return false;
  return now.st_size >= size || ftruncate(out, size) == 0;
}

}  // namespace vemo::platform
