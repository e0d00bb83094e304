// The FLI player: the file header, the frames, the chunks, the speed.
//
// The player never uses the size fields of the frames and chunks to find
// its way: after the 128-byte file header the stream moves on only by the
// 16 bytes of a frame header, the 6 bytes of a chunk header and exactly what
// the chunk's decoder reads, pad byte included. A file whose chunks do not
// match their layouts falls out of step, and the next magic or type test
// ends the process.
#include "formats/fli.h"

#include "display/vga.h"
#include "formats/datafile.h"
#include "formats/fli_reader.h"

std::FILE* animation_stream = nullptr;
FliHeader fli_header{};
FliFrameHeader fli_frame_header{};
FliChunkHeader fli_chunk_header{};

// Found by position: entry t - 11 decodes type t. Type 14 has an entry only
// to keep the positions; the player refuses it before the lookup.
const ChunkDecoder chunk_decoders[6] = {
    {11, decode_color_chunk}, {12, decode_lc_chunk},   {13, decode_black_chunk},
    {14, decode_black_chunk}, {15, decode_brun_chunk}, {16, decode_copy_chunk},
};

namespace {

constexpr uint16_t kFliMagic = 0xAF11;
constexpr uint16_t kFrameMagic = 0xF1FA;
constexpr uint32_t kFliHeaderBytes = 128;
constexpr uint32_t kFrameHeaderBytes = 16;
constexpr uint32_t kChunkHeaderBytes = 6;

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

void read_file_header() {
  const uint8_t* p = fli_read_bytes(kFliHeaderBytes);
  fli_header.size = u32_at(p);
  fli_header.magic = u16_at(p + 4);
  fli_header.frames = u16_at(p + 6);
  fli_header.width = u16_at(p + 8);
  fli_header.height = u16_at(p + 10);
  fli_header.depth = u16_at(p + 12);
  fli_header.flags = u16_at(p + 14);
  fli_header.speed = u16_at(p + 16);
}

void read_frame_header() {
  const uint8_t* p = fli_read_bytes(kFrameHeaderBytes);
  fli_frame_header.size = u32_at(p);
  fli_frame_header.magic = u16_at(p + 4);
  fli_frame_header.chunks = u16_at(p + 6);
}

void read_chunk_header() {
  const uint8_t* p = fli_read_bytes(kChunkHeaderBytes);
  fli_chunk_header.size = u32_at(p);
  fli_chunk_header.type = u16_at(p + 4);
}

}  // namespace

void play_animation(uint16_t repeat, const char* name) {
  animation_stream = open_data_file(name);
  fli_read_begin(animation_stream);

  // Anything but an FLI (an FLC included) ends the process before the
  // display is touched, so the picture that was shown stays.
  read_file_header();
  if (fli_header.magic != kFliMagic) fli_end_animation();

  // Every animation starts on a black screen with the default palette, even
  // when the show is already in mode 13h.
  set_video_mode(kMode13h);

  for (uint16_t pass = 0; pass < repeat; ++pass) {
    // Each pass starts again at the first frame; the ring frame after the
    // counted ones is never read.
    fli_read_seek(kFliHeaderBytes);
    for (uint16_t frame = 0; frame < fli_header.frames; ++frame) {
      read_frame_header();
      if (fli_frame_header.magic != kFrameMagic) fli_end_animation();
      for (uint16_t chunk = 0; chunk < fli_frame_header.chunks; ++chunk) {
        read_chunk_header();
        uint16_t type = fli_chunk_header.type;
        if (type > 16 || type < 11 || type == 14) fli_end_animation();
        chunk_decoders[type - 11].decode();
      }
      // The wait does not allow for the time the frame took to draw.
      for (uint16_t r = 0; r < fli_header.speed; ++r) wait_retrace();
    }
  }

  std::fclose(animation_stream);
  animation_stream = nullptr;
  fli_input.stream = nullptr;
}
