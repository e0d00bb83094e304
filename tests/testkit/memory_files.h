// Files served from memory, for tests and fuzzing harnesses: linked into
// them in place of the shipped programs' open_for_reading, which has no
// such thing.
#pragma once

#include <cstddef>

namespace vemo::platform {

// From now on open_for_reading opens the file `name` as a stream over the
// `size` bytes at `data`, in memory, without asking the system about it;
// every other name opens as before (open_regular_file). The stream reads and
// seeks as one of a regular file of those bytes does (a seek past the end is
// allowed, and reads nothing), has no descriptor, and cannot be written. The
// bytes are not copied: they must stay as they are while a stream of them
// is open. A few such streams can be open at once; one more is refused with
// the system's text for too many open files. A null or empty name serves
// nothing again (the streams still open go on).
void serve_from_memory(const char* name, const void* data, std::size_t size);

// How many of the streams open_for_reading made over served bytes are still
// open (not yet closed with fclose).
int memory_streams_open();

}  // namespace vemo::platform
