// PCX pictures: 320x200, one byte a pixel, run-length encoded, with the
// 256-colour palette after a 0Ch marker at the end of the file.
#pragma once

#include <cstdint>
#include <cstdio>

// Clears Screen, loads the file's palette when it has one and decodes the
// picture onto Screen. A picture that is not 320x200 ends the process
// (text mode, message, status 0). The stream stays open, after the last
// pixel byte read.
void show_picture(std::FILE* stream);

// The same, but the pixels go to `into` (64000 bytes laid out like the
// visible Screen: the show's BackBuffer); Screen is left all 0.
void load_picture(std::FILE* stream, uint8_t* into);
