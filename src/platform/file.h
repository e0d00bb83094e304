// DOS file services as the show sees them: opening a data file to read it.
#pragma once

#include <cstddef>
#include <cstdio>

namespace vemo::platform {

// Opens a file for reading as a buffered stream, as fopen(name, "rb") does,
// but only a regular file: a FIFO, a device, a socket or a directory is
// refused at once and never opened for reading (a FIFO with no writer
// would block the open for ever). Never blocks. Returns the stream, owned
// by the caller (fclose), or null with a short reason in *reason: the
// system's text for the error, or "not a regular file".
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

}  // namespace vemo::platform
