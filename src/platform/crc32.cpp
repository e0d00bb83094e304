/*
 * Computes a running CRC-32 by folding the bulk of a long buffer with carry-less multiplication
 * and giving zlib what is left. crc32_update picks the way: it asks processor_folds once, passes
 * fold a length rounded down to 16 bytes, then continues from that result in zlib. Both stages
 * hand on the value in zlib's form, so a checksum can be split between them or across calls.
 */
#include "platform/crc32.h"

#include <zlib.h>

// The folding needs x86's carry-less multiplication; elsewhere zlib does it
// all.
#if defined(__x86_64__) || defined(__i386__)
#define VEMO_CRC32_FOLDING 1
#include <immintrin.h>
#else
#define VEMO_CRC32_FOLDING 0
#endif

namespace vemo::platform {
namespace {
#if VEMO_CRC32_FOLDING

// Folds len bytes (64 or more, a multiple of 16) into the bit-reversed CRC
// state crc, four 128-bit lanes at a time, then reduces the 128-bit
// remainder to 32 bits (Barrett reduction). The constants are powers of x
// modulo the polynomial 0x104C11DB7, bit-reflected.
__attribute__((target("pclmul,sse4.1")))
uint32_t fold(uint32_t crc, const unsigned char* buf, size_t len) {
  // _mm_load_si128 faults on an address that is not 16-byte aligned, so the constant tables need
  // alignas; buf may have any alignment and is read with loadu.
  alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4ULL, 0x01c6e41596ULL};
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0ULL, 0x00ccaa009eULL};
  alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124ULL, 0x0000000000ULL};
  alignas(16) static const uint64_t poly[2] = {0x01db710641ULL, 0x01f7011641ULL};
  __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
  x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  // The incoming state enters by XOR into the first four bytes, so it must go in before any
  // folding.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  buf += 64;
  len -= 64;
  while (len >= 64) {
    // Selector 0x00 multiplies the low halves, 0x11 the high halves; the XOR of both products
    // carries a lane 64 bytes forward onto the new data.
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }
  // These constants fold over 16 bytes instead of 64, merging the four lanes into x1 in buffer
  // order.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);
  // At most three blocks remain here: for 112 bytes, 64 were loaded first and 48 take three
  // passes.
  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }
  // Selector 0x10 pairs the low half of x1 with k3k4[1], shrinking 128 bits to 96; k5k0 then
  // brings them to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // The first product, with poly[1], estimates the quotient; the second, with poly[0], cancels the
  // low 32 bits, leaving the remainder in element 1.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// fold is compiled for both instruction sets, so running it without either would be an illegal
// instruction.
bool processor_folds() {
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#else
uint32_t fold(uint32_t crc, const unsigned char*, size_t) { return crc; }
bool processor_folds() { return false; }
#endif
}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* buf, size_t len, Crc32Path path) {
  static const bool folding = processor_folds();
  if (path == Crc32Path::fastest && folding && len >= 64) {
    size_t bulk = len & ~static_cast<size_t>(15);
    // zlib's value is the complement of the raw state fold works on, hence the inversion on both
    // sides.
    crc = ~fold(~crc, buf, bulk);
    buf += bulk;
    len -= bulk;
  }
  // zlib takes at most 4 GiB a call; it is called at least once, so that a
  // null buffer gives zlib's starting value as it does there.
  do {
    size_t piece = len < (size_t{1} << 30) ? len : (size_t{1} << 30);
    // When folding took everything, piece is 0 and zlib returns crc unchanged.
    crc = static_cast<uint32_t>(crc32(crc, buf, static_cast<uInt>(piece)));
    if (buf != nullptr) buf += piece;
    len -= piece;
  } while (len > 0);
  return crc;
}

bool crc32_folds() { return processor_folds(); }

}  // namespace vemo::platform
