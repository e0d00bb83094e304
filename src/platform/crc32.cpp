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

// The constants are powers of x modulo the polynomial 0x104C11DB7,
// bit-reflected and shifted left by one: a 128-bit lane is carried 512 bits
// on by x^(512+32) (low half) and x^(512-32) (high half), 2048 bits on by
// x^(2048+32) and x^(2048-32).
alignas(16) constexpr uint64_t k1k2[2] = {0x0154442bd4ULL, 0x01c6e41596ULL};
alignas(16) constexpr uint64_t k3k4[2] = {0x01751997d0ULL, 0x00ccaa009eULL};
alignas(16) constexpr uint64_t k5k0[2] = {0x0163cd6124ULL, 0x0000000000ULL};
alignas(16) constexpr uint64_t poly[2] = {0x01db710641ULL, 0x01f7011641ULL};
alignas(16) constexpr uint64_t k2048[2] = {0x011542778aULL, 0x01322d1430ULL};

// The folding from four 128-bit lanes x1..x4 (the first 64 bytes, the CRC
// state already in them) over the len bytes left at buf (a multiple of
// 16): 64 bytes at a time, then the lanes into one, 16 bytes at a time,
// and the 128-bit remainder reduced to 32 bits (Barrett reduction).
__attribute__((target("pclmul,sse4.1")))
uint32_t fold_lanes(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const unsigned char* buf, size_t len) {
  __m128i x0, x5, x6, x7, x8, y5, y6, y7, y8;
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  while (len >= 64) {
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
  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Folds len bytes (64 or more, a multiple of 16) into the bit-reversed CRC
// state crc, four 128-bit lanes at a time.
__attribute__((target("pclmul,sse4.1")))
uint32_t fold(uint32_t crc, const unsigned char* buf, size_t len) {
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  return fold_lanes(x1, x2, x3, x4, buf + 64, len - 64);
}

#define VEMO_WIDE __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

VEMO_WIDE inline __m512i load(const unsigned char* at) { return _mm512_loadu_si512(reinterpret_cast<const void*>(at)); }

// The lanes of a carried on by the constants k, plus b.
VEMO_WIDE inline __m512i carry(__m512i a, __m512i k, __m512i b) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00), _mm512_clmulepi64_epi128(a, k, 0x11), b,
                                   0x96);  // the three xored
}

// The two constants k in each of the four lanes.
VEMO_WIDE inline __m512i lanes_of(const uint64_t* k) {
  auto lo = static_cast<long long>(k[0]), hi = static_cast<long long>(k[1]);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// The same with 512-bit carry-less multiplication (VPCLMULQDQ): sixteen
// lanes, 256 bytes at a time, folded into four lanes at the end. len is 256
// or more, a multiple of 16.
VEMO_WIDE uint32_t fold_wide(uint32_t crc, const unsigned char* buf, size_t len) {
  __m512i z0 = load(buf), z1 = load(buf + 64), z2 = load(buf + 128), z3 = load(buf + 192);
  z0 = _mm512_xor_si512(z0, _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, crc));
  const __m512i far = lanes_of(k2048);
  buf += 256;
  len -= 256;
  while (len >= 256) {
    z0 = carry(z0, far, load(buf));
    z1 = carry(z1, far, load(buf + 64));
    z2 = carry(z2, far, load(buf + 128));
    z3 = carry(z3, far, load(buf + 192));
    buf += 256;
    len -= 256;
  }
  const __m512i near = lanes_of(k1k2);
  __m512i z = carry(carry(carry(z0, near, z1), near, z2), near, z3);
  alignas(64) __m128i x[4];
  _mm512_store_si512(x, z);
  return fold_lanes(x[0], x[1], x[2], x[3], buf, len);
}

bool processor_folds() {
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
bool processor_folds_wide() {
  return processor_folds() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("vpclmulqdq");
}
#else
uint32_t fold(uint32_t crc, const unsigned char*, size_t) { return crc; }
uint32_t fold_wide(uint32_t crc, const unsigned char*, size_t) { return crc; }
bool processor_folds() { return false; }
bool processor_folds_wide() { return false; }
#endif
}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* buf, size_t len, Crc32Path path) {
  static const bool folding = processor_folds();
  static const bool wide = processor_folds_wide();
  if (path != Crc32Path::portable && folding && len >= 64) {
    size_t bulk = len & ~static_cast<size_t>(15);
    crc = path == Crc32Path::fastest && wide && bulk >= 256 ? ~fold_wide(~crc, buf, bulk) : ~fold(~crc, buf, bulk);
    buf += bulk;
    len -= bulk;
  }
  // zlib takes at most 4 GiB a call; it is called at least once, so that a
  // null buffer gives zlib's starting value as it does there.
  do {
    size_t piece = len < (size_t{1} << 30) ? len : (size_t{1} << 30);
    crc = static_cast<uint32_t>(crc32(crc, buf, static_cast<uInt>(piece)));
    if (buf != nullptr) buf += piece;
    len -= piece;
  } while (len > 0);
  return crc;
}

bool crc32_folds() { return processor_folds(); }

bool crc32_folds_wide() { return processor_folds_wide(); }

}  // namespace vemo::platform
