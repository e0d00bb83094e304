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

// What open_for_reading does in the shipped programs. Tests and fuzzing
// harnesses link a substitute for open_for_reading that can serve a file's
// bytes from memory (tests/testkit/memory_files.h) and opens every other
// name with this.
std::FILE* open_regular_file(const char* name, const char** reason);

// Opens a file for writing as a buffered stream, as fopen(name, "w") does
// (created, or emptied), but never waits: a FIFO in its place, which would
// block the open until someone reads it, is refused with "not a regular
// file" and left as it is. Returns the stream, owned by the caller
// (fclose), or null with the reason in *reason.
std::FILE* open_for_writing(const char* name, const char** reason);

}  // namespace vemo::platform
