// The byte reader of the FLI player: block reads into a buffer, bytes out,
// and an end of data that ends the animation.
#include "formats/fli_reader.h"

#include <cstring>

#include "display/vga.h"
#include "formats/fli.h"
#include "platform/process.h"

FliInput fli_input;

void fli_read_begin(std::FILE* stream) {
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
  FliInput& in = fli_input;
  uint32_t unread = in.filled - in.next;
  if (unread >= n) return;
  if (!in.ended) {
    // Keep the unread bytes, move them to the front, fill the rest.
    std::memmove(in.buffer, in.buffer + in.next, unread);
    in.buffer_offset += in.next;
    in.next = 0;
    in.filled = unread;
    while (in.filled < n) {
      size_t got = std::fread(in.buffer + in.filled, 1, sizeof in.buffer - in.filled, in.stream);
      in.filled += static_cast<uint32_t>(got);
      if (got == 0) {
        in.ended = true;
        break;
      }
    }
    if (in.filled >= n) return;
  }
  // The file ends before the bytes the layout asks for.
  fli_end_animation();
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
