// The FLI player: the file header, the frames, the chunks, the speed.
//
// The stream moves on by what the decoders read, not by the size fields of
// the frames and chunks: after the 128-byte file header, by the 16 bytes of
// a frame header, the 6 bytes of a chunk header and exactly what the chunk's
// decoder reads, pad byte included. Where that does not lead to a header,
// and only there, the size field shows the way (see play_chunk).
#include "formats/fli.h"

#include <algorithm>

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

bool known_type(uint16_t type) { return !(type > 16 || type < 11 || type == 14); }

enum class Next { chunk, frame };

// Whether the file holds, at this offset, a header of the kind that comes
// next which passes the player's test: a chunk type it plays, or a whole
// frame header with the frame magic. Where a frame comes next, the end of
// the file passes too (a file's last frame ends there).
bool header_at(uint64_t offset, Next kind) {
  uint8_t h[kFrameHeaderBytes];
  if (kind == Next::chunk) return fli_read_peek(offset, h, kChunkHeaderBytes) && known_type(u16_at(h + 4));
  if (fli_read_peek(offset, h, kFrameHeaderBytes)) return u16_at(h + 4) == kFrameMagic;
  return offset > 0 && fli_read_peek(offset - 1, h, 1) && !fli_read_peek(offset, h, 1);
}

// The layout of the chunk whose data starts at the read position, as far as
// the file has it, without drawing anything.
// The walk starts with all that is buffered (at least 64 KB): a layout that
// runs on through the chunks after it is then walked once, not again for
// each doubling of the window.
FliLayout walk_chunk(uint16_t type, bool size0_without_byte) {
  constexpr uint64_t kMost = 1u << 30;
  const uint64_t buffered = fli_input.filled - fli_input.next;
  for (uint64_t want = std::min(std::max<uint64_t>(65536, buffered), kMost);; want = std::min(want * 2, kMost)) {
    uint32_t available = fli_read_window(static_cast<uint32_t>(want));
    FliLayout layout =
        fli_chunk_layout(type, fli_input.buffer + fli_input.next, available, size0_without_byte, fli_read_offset());
    if (layout.complete || available < want || want == kMost) return layout;
  }
}

constexpr uint64_t kNoEnd = UINT64_MAX;

// One chunk: its header, its data, and the stream left at the next header.
//
// Where the stream goes on. P is where the decoder's reading of the data
// ends (pad byte included), S where the chunk's size field says it ends.
// - P is taken whenever P equals S, or the bytes at P pass the test the next
//   header is put to (a known chunk type, or after a frame's last chunk the
//   frame magic or the end of the file): every file read in step plays as
//   it always did, wrong size fields or not.
// - Otherwise, if the bytes at S pass that test, the stream goes on from S,
//   and the chunk is drawn only as far as S: nothing at or past S is read as
//   its data. An LC chunk that ends exactly at S when its packets of size 0
//   are taken to carry no data byte is read that way.
// - If neither passes, the chunk is read as its layout says, and the test of
//   the next header fails (or the file ends) and ends the process.
// The decoder first reads up to S. Only when it would read past S, or meets
// an LC packet of size 0, is the rest of the layout walked (without drawing)
// to choose, and the decoder then goes on from where it stopped.
void play_chunk(Next next) {
  const uint64_t at = fli_read_offset();
  read_chunk_header();
  const uint16_t type = fli_chunk_header.type;
  if (!known_type(type)) fli_end_animation();
  const uint64_t data = at + kChunkHeaderBytes;
  const uint64_t sized = at + fli_chunk_header.size;
  const bool has_sized = sized >= data;  // a size field shorter than the header leads nowhere
  const ChunkDecoder& decoder = chunk_decoders[type - 11];
  FliChunkReading& r = fli_chunk_reading;

  if (type == 16 || type == 13) {
    // COPY and BLACK: where their data ends is known without reading it.
    const uint64_t p = data + (type == 16 ? kVisibleBytes : 0);
    bool by_size = p != sized && !header_at(p, next) && has_sized && header_at(sized, next);
    r = FliChunkReading{by_size ? std::min(p, sized) : p, data, false, false, false, false, false};
    decoder.decode();
    if (by_size) fli_read_seek(sized);
    return;
  }

  uint64_t end = has_sized ? sized : kNoEnd;
  uint64_t drawn_to = data;
  bool decided = false;  // the rest of the layout has been walked and the way chosen
  bool size0_without_byte = false;
  bool by_size = false;
  // A size field that ends at the chunk header asks for no bytes at all:
  // the window then starts at 64 KB, so that doubling it ever grows.
  for (uint64_t want = end != kNoEnd && end > data && end - data < (1u << 20) ? end - data : 65536;;) {
    fli_read_seek(data);
    const uint64_t available = fli_read_window(static_cast<uint32_t>(want));
    r = FliChunkReading{std::min(end, data + available), drawn_to, size0_without_byte, type == 12 && !decided,
                        false, false, false};
    decoder.decode();
    drawn_to = fli_read_offset();
    if (r.complete) break;
    if (!r.stopped_before_size0 && data + available < end) {
      if (available < want) break;  // the file ends inside the layout
      want *= 2;                    // only the bytes buffered so far were read
      continue;
    }
    if (decided) break;  // drawn as far as S
    decided = true;
    // Stopped before the pad byte: the layout ends one byte on, if the file
    // has it; else the rest of the layout is walked.
    FliLayout layout{static_cast<uint32_t>(drawn_to - data + 1), false};
    if (r.stopped_before_pad) {
      uint8_t pad;
      layout.complete = fli_read_peek(drawn_to, &pad, 1);
    } else {
      fli_read_seek(data);
      layout = walk_chunk(type, false);
    }
    const uint64_t p = data + layout.length;
    if (layout.complete && (p == sized || header_at(p, next))) {
      end = kNoEnd;
    } else if (has_sized && header_at(sized, next)) {
      by_size = true;
      if (r.stopped_before_size0) {
        fli_read_seek(data);
        const FliLayout bare = walk_chunk(type, true);
        size0_without_byte = bare.complete && data + bare.length == sized;
      }
    } else {
      end = kNoEnd;
    }
    if (!r.stopped_before_size0 && by_size) break;
  }
  if (!r.complete && !by_size) {
    // The file ends inside the layout: the end of the file may still be
    // where the size field says the last chunk of a frame ends.
    if (!(has_sized && header_at(sized, next))) fli_end_animation();
    by_size = true;
  }
  if (r.complete && !decided && fli_read_offset() != sized && !header_at(fli_read_offset(), next) && has_sized &&
      header_at(sized, next))
    by_size = true;
  if (by_size) fli_read_seek(sized);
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
    uint64_t sized_frame_end = 0;  // where the last frame's size field says it ends
    for (uint16_t frame = 0; frame < fli_header.frames; ++frame) {
      uint64_t at = fli_read_offset();
      read_frame_header();
      if (fli_frame_header.magic != kFrameMagic) {
        // As after a chunk: the frame's size field shows the way only where
        // the stream does not lead to a frame header.
        if (frame == 0 || sized_frame_end == at || !header_at(sized_frame_end, Next::frame)) fli_end_animation();
        fli_read_seek(sized_frame_end);
        at = sized_frame_end;
        read_frame_header();
      }
      sized_frame_end = at + std::max<uint32_t>(fli_frame_header.size, kFrameHeaderBytes);
      for (uint16_t chunk = 0; chunk < fli_frame_header.chunks; ++chunk)
        play_chunk(chunk + 1 < fli_frame_header.chunks ? Next::chunk : Next::frame);
      // The wait does not allow for the time the frame took to draw.
      for (uint16_t r = 0; r < fli_header.speed; ++r) wait_retrace();
    }
  }

  std::fclose(animation_stream);
  animation_stream = nullptr;
  fli_input.stream = nullptr;
}
