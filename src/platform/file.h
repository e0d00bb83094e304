// DOS file services as the show sees them: opening a data file to read it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace vemo::platform {

// How DOS finds a file: by its name without regard to case, so that a show
// copied from a DOS disk, all in upper case, reads as it did there. In the
// directory the path names (the current one when it names none) the exact
// name is taken when it is there; otherwise the one entry whose name is the
// same with A-Z and a-z taken as one. Two or more such entries and no exact
// one are a clash: none of them is taken.
struct DosName {
  enum Match { exact, other_case, missing, clash } match = missing;
  std::string path;  // the entry found (exact, other_case); otherwise the path asked for
  std::string text;  // for a clash, e.g. "VEMODATA.007 and Vemodata.007 differ only in case"
};
DosName find_dos_name(const std::string& path);

// Opens a file for reading as a buffered stream, as fopen(name, "rb") does,
// but only a regular file: a FIFO, a device, a socket or a directory is
// refused at once and never opened for reading (a FIFO with no writer
// would block the open for ever). Never blocks. Returns the stream, owned
// by the caller (fclose), or null with a short reason in *reason: the
// system's text for the error, or "not a regular file". A name that is not
// there is looked for as DOS would (find_dos_name); a clash of names is
// refused with its text as the reason, which stays valid until the next
// call.
std::FILE* open_for_reading(const char* name, const char** reason);

// For tests and fuzzing harnesses: from now on open_for_reading opens the
// file `name` as a stream over the `size` bytes at `data`, in memory,
// without asking the system about it; every other name opens as before.
// The stream reads and seeks as one of a regular file of those bytes does
// (a seek past the end is allowed, and reads nothing), has no descriptor,
// and cannot be written. The bytes are not copied: they must stay as they
// are while a stream of them is open. A few such streams can be open at
// once; one more is refused with the system's text for too many open files.
// A null or empty name serves nothing again (the streams still open go on).
void serve_from_memory(const char* name, const void* data, std::size_t size);

// How many of the streams open_for_reading made over served bytes are still
// open (not yet closed with fclose).
int memory_streams_open();

// Opens a file for writing as a buffered stream, as fopen(name, "w") does
// (created, or emptied), but never waits: a FIFO in its place, which would
// block the open until someone reads it, is refused with "not a regular
// file" and left as it is. Returns the stream, owned by the caller
// (fclose), or null with the reason in *reason.
std::FILE* open_for_writing(const char* name, const char** reason);

// Reads up to `size` bytes from a stream, as fread does; but a stream of a
// file that nothing has been read from or sought in yet (it has no buffer)
// is read through its descriptor in one read, without the status call that
// sizes a stream's buffer. When that read comes back short, it met the end
// of the file (a file one can seek in is read short only there) and
// *at_end is set: the stream then stands just after the last byte read and
// is moved only by move_read_stream, which needs no read to do it.
// Otherwise *at_end is left false and the stream goes on as any stream (a
// pipe, a stream in memory or one already used is read through the stream).
std::size_t read_stream_block(std::FILE* stream, void* into, std::size_t size, bool* at_end);

// Moves a stream that read_stream_block read to its end `by` bytes from
// where it stands (back for a negative count).
void move_read_stream(std::FILE* stream, long by);

}  // namespace vemo::platform
