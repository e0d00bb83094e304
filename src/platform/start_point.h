// Where a run starts to be seen (vemo-play --from): the show's processes
// watch for the point the host named in the device and, when it comes,
// tell the host the first retrace to show and change to the clock asked
// for. Until then the run goes on in the virtual clock, unseen.
#pragma once

namespace vemo::platform {

// The file layer calls this whenever it opens a file for reading: an open
// of a data file may be the point at which the run starts to be seen.
void note_file_open(const char* name);

}  // namespace vemo::platform
