// The one byte reader of the FLI player and its chunk decoders.
//
// The player and every decoder take their bytes from animation_stream
// through this reader: it fills a buffer of its own with block reads from
// the stdio stream and hands the bytes out one at a time, as short runs, or
// as a whole chunk's data at once. It knows where the file ends: a read that
// would go past the last byte of the file never returns, it ends the
// animation instead (the stream is closed, and the process ends with status
// 0 and no message, the display left as drawn so far). So no byte past the
// end of the file is ever decoded as a pixel, a colour or a count.
#pragma once

#include <cstdint>
#include <cstdio>

// The largest run fli_read_bytes hands out in one piece: a whole file header,
// or the 128 literal pixels of one LC or BRUN packet.
constexpr uint32_t kFliLongestRun = 768;

struct FliInput {
  std::FILE* stream = nullptr;
  uint64_t buffer_offset = 0;  // file offset of buffer[0]
  uint32_t next = 0;           // index of the next unread byte
  uint32_t filled = 0;         // bytes in the buffer
  bool ended = false;          // the stream has nothing more to give
  uint8_t* buffer = nullptr;   // capacity bytes; grows to hold a whole chunk
  uint32_t capacity = 0;
};

extern FliInput fli_input;

// The reader now serves this stream, starting at its current position.
void fli_read_begin(std::FILE* stream);
// Moves to a byte offset from the start of the file.
void fli_read_seek(uint64_t offset);
// The file offset of the next byte the reader hands out.
inline uint64_t fli_read_offset() { return fli_input.buffer_offset + fli_input.next; }

// Makes at least n bytes (n <= kFliLongestRun) available in the buffer from
// fli_input.next on, or ends the animation if the file has fewer.
void fli_read_refill(uint32_t n);

// Makes up to n bytes from the read position available in the buffer at
// once (the buffer grows if need be) and returns how many there are: n, or
// fewer where the file ends. It never ends the animation.
uint32_t fli_read_window(uint32_t n);

// Copies the n bytes at a file offset into out, without moving the read
// position; false when the file ends before them.
bool fli_read_peek(uint64_t offset, uint8_t* out, uint32_t n);

// Ends the animation: closes the stream and ends the process with status 0,
// without a message and without touching the display.
[[noreturn]] void fli_end_animation();

inline uint8_t fli_read_byte() {
  if (fli_input.next == fli_input.filled) fli_read_refill(1);
  return fli_input.buffer[fli_input.next++];
}

inline uint16_t fli_read_u16() {
  if (fli_input.filled - fli_input.next < 2) fli_read_refill(2);
  const uint8_t* p = fli_input.buffer + fli_input.next;
  fli_input.next += 2;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The next n bytes (n <= kFliLongestRun), valid until the next read.
inline const uint8_t* fli_read_bytes(uint32_t n) {
  if (fli_input.filled - fli_input.next < n) fli_read_refill(n);
  const uint8_t* p = fli_input.buffer + fli_input.next;
  fli_input.next += n;
  return p;
}

// Reads count bytes in one block read straight into Screen from offset 0.
// If the file ends first, the bytes that arrived stay on Screen and the
// animation ends.
void fli_read_to_screen(uint32_t count);
