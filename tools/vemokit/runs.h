// Runs of one byte value and short copies, as the kit's readers draw them:
// a few to a hundred bytes each, thousands to a picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vemo::kit {

// n bytes of v from at on. A run of up to 128 bytes is stored inline, in
// at most eight stores of 16 bytes, 8, 4 or 2, the last ones overlapping
// those before: a call of memset would cost more than such a run, and more
// again in a build with sanitizers, which check each call's whole range.
inline void fill_run(uint8_t* at, uint8_t v, size_t n) {
  const uint64_t word = 0x0101010101010101u * v;
  if (n >= 16) {
    if (n > 128) {
      std::memset(at, v, n);
      return;
    }
    const uint64_t words[2] = {word, word};
    const auto store16 = [&words](uint8_t* to) { std::memcpy(to, words, 16); };
    // [0, n) as [0, k) and [n - k, n) for k the half-length rounded up to
    // 16, 32 or 64.
    store16(at);
    store16(at + n - 16);
    if (n > 32) {
      store16(at + 16);
      store16(at + n - 32);
      if (n > 64) {
        store16(at + 32);
        store16(at + 48);
        store16(at + n - 48);
        store16(at + n - 64);
      }
    }
  } else if (n >= 8) {
    std::memcpy(at, &word, 8);
    std::memcpy(at + n - 8, &word, 8);
  } else if (n >= 4) {
    std::memcpy(at, &word, 4);
    std::memcpy(at + n - 4, &word, 4);
  } else if (n >= 2) {
    std::memcpy(at, &word, 2);
    std::memcpy(at + n - 2, &word, 2);
  } else if (n == 1) {
    *at = v;
  }
}

// n bytes from `from` to `at` (the two apart), stored inline as fill_run
// stores them: the loads and stores of 16 bytes, then 8, 4 or 2, the last
// ones overlapping those before, stay inside both ranges.
inline void copy_run(uint8_t* at, const uint8_t* from, size_t n) {
  const auto move = [&](size_t offset, auto word) {
    std::memcpy(&word, from + offset, sizeof word);
    std::memcpy(at + offset, &word, sizeof word);
  };
  if (n >= 16) {
    if (n > 128) {
      std::memcpy(at, from, n);
      return;
    }
    struct Block {
      uint64_t words[2];
    };
    move(0, Block{});
    move(n - 16, Block{});
    if (n > 32) {
      move(16, Block{});
      move(n - 32, Block{});
      if (n > 64) {
        move(32, Block{});
        move(48, Block{});
        move(n - 48, Block{});
        move(n - 64, Block{});
      }
    }
  } else if (n >= 8) {
    move(0, uint64_t{});
    move(n - 8, uint64_t{});
  } else if (n >= 4) {
    move(0, uint32_t{});
    move(n - 4, uint32_t{});
  } else if (n >= 2) {
    move(0, uint16_t{});
    move(n - 2, uint16_t{});
  } else if (n == 1) {
    *at = *from;
  }
}

}  // namespace vemo::kit
