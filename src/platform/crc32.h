// CRC-32 (the zlib/gzip polynomial) of the frame log, fast.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemo::platform {

// Which way crc32_update goes: the fastest the processor allows, the
// folding with 128-bit carry-less multiplication (where the processor has
// it), or zlib's own tables, which every processor has (tests take each on
// one machine).
enum class Crc32Path { fastest, carryless, portable };

// The same value as zlib's crc32(crc, buf, len), continuing from crc (0 to
// start). On x86 processors with carry-less multiplication (PCLMULQDQ) the
// bulk is folded 64 bytes at a time, three times as fast as zlib's tables;
// on those with its 512-bit form (VPCLMULQDQ, AVX-512) 256 bytes at a
// time, twice as fast again. The tail of fewer than 16 bytes, and
// everything on other processors, goes to zlib.
uint32_t crc32_update(uint32_t crc, const uint8_t* buf, size_t len, Crc32Path path = Crc32Path::fastest);

// Whether this processor takes the folding path.
bool crc32_folds();

// Whether it takes the 512-bit folding.
bool crc32_folds_wide();

}  // namespace vemo::platform
