// Placeholders until the loaders are built; the owner of each replaces it.
#include "formats/fli.h"
#include "formats/pcx.h"

void show_picture(std::FILE*) {}
void load_picture(std::FILE*) {}
std::FILE* animation_stream = nullptr;
FliHeader fli_header{};
FliFrameHeader fli_frame_header{};
FliChunkHeader fli_chunk_header{};
void decode_color_chunk() {}
void decode_lc_chunk() {}
void decode_black_chunk() {}
void decode_brun_chunk() {}
void decode_copy_chunk() {}
const ChunkDecoder chunk_decoders[6] = {{11, decode_color_chunk}, {12, decode_lc_chunk},
                                        {13, decode_black_chunk}, {14, decode_black_chunk},
                                        {15, decode_brun_chunk},  {16, decode_copy_chunk}};
void play_animation(uint16_t, const char*) {}
