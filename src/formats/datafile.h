// Opening the show's data files.
#pragma once

#include <cstdio>

// Opens a data file of the show with mode "rb". A file that cannot be
// opened, or is not a regular file (a FIFO, a device, a directory), ends
// the show cleanly: back to text mode if the display was in
// graphics, one line naming the file on standard output, exit status 0.
std::FILE* open_data_file(const char* name);
