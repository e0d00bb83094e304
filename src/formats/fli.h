// FLI animations (Autodesk Animator, file type AF11h) played onto Screen.
#pragma once

#include <cstdint>
#include <cstdio>

struct FliHeader {
  uint32_t size;
  uint16_t magic;  // AF11h
  uint16_t frames;
  uint16_t width, height, depth, flags;
  uint16_t speed;  // retraces waited after each frame
};

struct FliFrameHeader {
  uint32_t size;
  uint16_t magic;  // F1FAh
  uint16_t chunks;
};

struct FliChunkHeader {
  uint32_t size;
  uint16_t type;
};

// The player's module-level state, shared with the chunk decoders and
// overwritten by every call.
extern std::FILE* animation_stream;
extern FliHeader fli_header;
extern FliFrameHeader fli_frame_header;
extern FliChunkHeader fli_chunk_header;

struct ChunkDecoder {
  uint16_t type;
  void (*decode)();
};
// Entry t - 11 decodes chunk type t, for t = 11 to 16.
extern const ChunkDecoder chunk_decoders[6];

// How the player has the current chunk read. Every decoder call starts at
// the first byte of the chunk's data; the player sets the fields before the
// call and the decoder reports through the last three.
struct FliChunkReading {
  uint64_t end;                 // file offset: no byte at or past it is read
  uint64_t draw_from;           // file offset: what lies before it was drawn by an earlier call
  bool size0_without_byte;      // LC: a packet of size 0 carries no data byte
  bool stop_before_size0;       // LC: stop before a packet of size 0
  bool complete;                // the whole layout was read, pad byte included
  bool stopped_before_size0;    // LC: stopped before a packet of size 0
  bool stopped_before_pad;      // all but the pad byte was read
};
extern FliChunkReading fli_chunk_reading;

// How many of the `available` bytes at `data` the layout of a chunk of this
// type takes, pad byte included, and whether its whole layout is there.
// Nothing is drawn. `offset` is the file offset of `data`: an LC walk goes
// on from where the last LC decoder call over that chunk stopped, where
// that reads the same.
struct FliLayout {
  uint32_t length;
  bool complete;
};
FliLayout fli_chunk_layout(uint16_t type, const uint8_t* data, uint32_t available, bool size0_without_byte,
                           uint64_t offset = UINT64_MAX);

// Plays the file repeat times from its first frame, at its own speed.
// A file that is not an FLI, or one whose headers cannot be found, ends the
// process with status 0 and no message.
void play_animation(uint16_t repeat, const char* name);

void decode_color_chunk();
void decode_lc_chunk();
void decode_black_chunk();
void decode_brun_chunk();
void decode_copy_chunk();
