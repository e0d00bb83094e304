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

// Has open_for_reading call `hook` with the name before it opens anything,
// or nothing again (null). The web page waits there for a file that is
// still on its way.
void set_before_open(void (*hook)(const char* name));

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
