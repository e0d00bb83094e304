// The byte reader of the FLI player: block reads into a buffer, bytes out,
// and an end of data that ends the animation.
#include "formats/fli_reader.h"

#include <cstring>
#include <memory>

#include "display/vga.h"
#include "formats/fli.h"
#include "platform/process.h"

FliInput fli_input;

namespace {

// Most animations fit whole, so that a play reads its file in one go.
constexpr uint32_t kFirstCapacity = 1u << 20;

// Bytes kept after the buffer's capacity, so that a decoder may read a
// little past the last byte it uses (it makes nothing of them): the Screen
// writer reads 16 bytes from the start of every span of literal pixels, up
// to 15 past the span's end.
constexpr uint32_t kReadableBeyondCapacity = 16;

// Room for at least n bytes from buffer[0]; the bytes buffered so far stay.
// The new room is not cleared, the file's bytes fill it; the bytes beyond it
// are.
void reserve(uint32_t n) {
  static std::unique_ptr<uint8_t[]> bytes;
  if (n <= fli_input.capacity) return;
  uint32_t capacity = kFirstCapacity;
  while (capacity < n) capacity *= 2;
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity + kReadableBeyondCapacity]);
  std::memset(grown.get() + capacity, 0, kReadableBeyondCapacity);
  if (fli_input.filled > 0) std::memcpy(grown.get(), bytes.get(), fli_input.filled);
  bytes = std::move(grown);
  fli_input.buffer = bytes.get();
  fli_input.capacity = capacity;
}

// Moves the unread bytes to the front and reads until n are there or the
// file ends.
void fill_to(uint32_t n) {
  FliInput& in = fli_input;
  uint32_t unread = in.filled - in.next;
  if (unread >= n || in.ended) return;
  if (in.next > 0) std::memmove(in.buffer, in.buffer + in.next, unread);
  in.buffer_offset += in.next;
  in.next = 0;
  in.filled = unread;
  while (in.filled < n) {
    // The buffer grows with what the file gives, never with what is asked.
    if (in.filled == in.capacity) reserve(in.capacity * 2);
    size_t got = std::fread(in.buffer + in.filled, 1, in.capacity - in.filled, in.stream);
    in.filled += static_cast<uint32_t>(got);
    if (got == 0) {
      in.ended = true;
      break;
    }
  }
}

}  // namespace

void fli_read_begin(std::FILE* stream) {
  // The reader's own buffer is the only one: the stream's would split every
  // block read into a read of its own size and one of the rest. A stream
  // with no descriptor (one in memory) keeps its buffer: without one the C
  // library hands it over a byte at a time.
  if (fileno(stream) >= 0) std::setvbuf(stream, nullptr, _IONBF, 0);
  reserve(kFirstCapacity);
  fli_input.stream = stream;
  long at = std::ftell(stream);
  fli_input.buffer_offset = at > 0 ? static_cast<uint64_t>(at) : 0;
  fli_input.next = 0;
  fli_input.filled = 0;
  fli_input.ended = false;
}

void fli_read_seek(uint64_t offset) {
  // A seek inside what is already buffered costs nothing: the second pass of
  // a short animation starts again from the buffer.
  if (offset >= fli_input.buffer_offset && offset <= fli_input.buffer_offset + fli_input.filled) {
    fli_input.next = static_cast<uint32_t>(offset - fli_input.buffer_offset);
    return;
  }
  if (std::fseek(fli_input.stream, static_cast<long>(offset), SEEK_SET) != 0) fli_end_animation();
  fli_input.buffer_offset = offset;
  fli_input.next = 0;
  fli_input.filled = 0;
  fli_input.ended = false;
}

void fli_read_refill(uint32_t n) {
  fill_to(n);
  // The file ends before the bytes the layout asks for.
  if (fli_input.filled - fli_input.next < n) fli_end_animation();
}

uint32_t fli_read_window(uint32_t n) {
  fill_to(n);
  uint32_t unread = fli_input.filled - fli_input.next;
  return unread < n ? unread : n;
}

bool fli_read_peek(uint64_t offset, uint8_t* out, uint32_t n) {
  FliInput& in = fli_input;
  if (offset >= in.buffer_offset && offset + n <= in.buffer_offset + in.filled) {
    std::memcpy(out, in.buffer + (offset - in.buffer_offset), n);
    return true;
  }
  // Outside the buffer: read there, and put the stream back where the
  // buffer's next block read expects it.
  bool whole = std::fseek(in.stream, static_cast<long>(offset), SEEK_SET) == 0 &&
               std::fread(out, 1, n, in.stream) == n;
  if (std::fseek(in.stream, static_cast<long>(in.buffer_offset + in.filled), SEEK_SET) != 0) fli_end_animation();
  std::clearerr(in.stream);
  return whole;
}

void fli_read_to_screen(uint32_t count) {
  FliInput& in = fli_input;
  uint64_t at = fli_read_offset();
  // The buffer gives its unread bytes back to the stream, and one block read
  // moves the pixels straight into Screen.
  if (in.next != in.filled) {
    if (std::fseek(in.stream, static_cast<long>(at), SEEK_SET) != 0) fli_end_animation();
    in.ended = false;
  }
  uint32_t arrived = in.ended ? 0 : screen_fread(0, count, in.stream);
  in.buffer_offset = at + arrived;
  in.next = 0;
  in.filled = 0;
  if (arrived < count) fli_end_animation();
}

void fli_end_animation() {
  if (animation_stream) std::fclose(animation_stream);
  animation_stream = nullptr;
  fli_input.stream = nullptr;
  vemo::platform::end_process(0);
}
