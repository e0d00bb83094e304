// Block orders for the title dissolve.
#include "blockorder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>

namespace vemo::kit {

namespace {
// The screen as 40 by 25 blocks, 1000 in all. The byte casts in make_block_order rely on both
// sides staying below 256.
constexpr int kColumns = 40;
constexpr int kRows = 25;
constexpr int kBlocks = kColumns * kRows;

// Column first, then row, the same order as in the file; the braces in raster and spiral fill it
// by position.
struct Block {
  int c, r;
};

// splitmix64: a small generator that is the same everywhere, unlike the
// standard library's distributions.
struct SplitMix {
  // The whole state of the generator: equal seeds give equal sequences.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be 0, since it is used as a divisor.
  uint32_t below(uint32_t n) {  // unbiased, 0 .. n-1
    // The largest multiple of n that UINT64_MAX holds. Draws from it upwards are thrown away,
    // because keeping them would make the low remainders a little more likely.
    uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t v;
    do v = next();
    while (v >= limit);
    return static_cast<uint32_t>(v % n);
  }
};

// The starting list for every pattern but spiral: those only rearrange it, so no block can be lost
// or doubled.
std::vector<Block> raster() {
  std::vector<Block> v;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) v.push_back({c, r});
  return v;
}

// Clockwise from the top left corner, ring by ring towards the middle.
std::vector<Block> spiral() {
  std::vector<Block> v;
  // The four edges of the current ring, all inclusive.
  int left = 0, top = 0, right = kColumns - 1, bottom = kRows - 1;
  while (left <= right && top <= bottom) {
    for (int c = left; c <= right; ++c) v.push_back({c, top});
    // Starts one below the top row, whose last block is the corner already pushed.
    for (int r = top + 1; r <= bottom; ++r) v.push_back({right, r});
    // With 25 rows the thirteenth ring is the single row 12, columns 12 to 27. Without this test
    // that row would be walked back again and its blocks named twice.
    if (top < bottom)
      for (int c = right - 1; c >= left; --c) v.push_back({c, bottom});
    // The same guard for a ring one column wide. The loop stops short of the top row, where the
    // ring began.
    if (left < right)
      for (int r = bottom - 1; r > top; --r) v.push_back({left, r});
    ++left, ++top, --right, --bottom;
  }
  return v;
}
}  // namespace

// Names match exactly, case included; any other text gives nullopt.
std::optional<BlockPattern> parse_block_pattern(const std::string& name) {
  if (name == "random") return BlockPattern::random;
  if (name == "raster") return BlockPattern::raster;
  if (name == "spiral") return BlockPattern::spiral;
  if (name == "diagonal") return BlockPattern::diagonal;
  if (name == "centre" || name == "center") return BlockPattern::centre;
  return std::nullopt;
}

std::vector<uint8_t> make_block_order(BlockPattern pattern, uint32_t seed) {
  std::vector<Block> v;
  switch (pattern) {
    case BlockPattern::raster:
      v = raster();
      break;
    case BlockPattern::spiral:
      v = spiral();
      break;
    case BlockPattern::random: {
      v = raster();
      SplitMix g{seed};
      // A Fisher-Yates shuffle from the back. The partner is drawn from 0 to i, i itself included,
      // which makes all orders equally likely for a uniform source.
      for (int i = kBlocks - 1; i > 0; --i) std::swap(v[i], v[g.below(static_cast<uint32_t>(i + 1))]);
      break;
    }
    case BlockPattern::diagonal:
      // A wipe from the top left corner: one diagonal after another, each
      // from its top end down.
      v = raster();
      // The order starts (0,0), (1,0), (0,1), (2,0), (1,1), (0,2): smaller column plus row first,
      // then smaller row.
      std::stable_sort(v.begin(), v.end(), [](Block a, Block b) {
        if (a.c + a.r != b.c + b.r) return a.c + a.r < b.c + b.r;
        return a.r < b.r;
      });
      break;
    case BlockPattern::centre:
      // Rings growing from the middle of the screen, nearest blocks first.
      v = raster();
      // Stable, so blocks at equal distance keep their raster order and the result is fixed.
      std::stable_sort(v.begin(), v.end(), [](Block a, Block b) {
        // The middle lies at column 19.5, row 12. Doubled coordinates keep the squared distance
        // whole: (19,12) gives 1 and the corner (0,0) gives 1521 + 576 = 2097.
        auto d = [](Block k) { return (2 * k.c - 39) * (2 * k.c - 39) + (2 * k.r - 24) * (2 * k.r - 24); };
        return d(a) < d(b);
      });
      break;
  }
  std::vector<uint8_t> out;
  for (Block b : v) {
    out.push_back(static_cast<uint8_t>(b.c));
    out.push_back(static_cast<uint8_t>(b.r));
  }
  return out;
}

std::vector<std::string> check_block_order(const std::vector<uint8_t>& file) {
  std::vector<std::string> problems;
  if (file.size() != 2 * kBlocks) {
    problems.push_back("is " + std::to_string(file.size()) + " bytes, not 2000");
    // The loop below reads up to byte 1999. A longer file is still checked, by its first 1000
    // records.
    if (file.size() < 2 * kBlocks) return problems;
  }
  std::array<int, kBlocks> seen{};
  int outside = 0;
  for (int k = 0; k < kBlocks; ++k) {
    int c = file[2 * k], r = file[2 * k + 1];
    if (c >= kColumns || r >= kRows) {
      // One bad record is spelled out; the rest are just counted, so a garbled file gives two
      // lines and not hundreds.
      if (outside++ == 0)
        problems.push_back("record " + std::to_string(k) + " names block (" + std::to_string(c) + "," +
                           std::to_string(r) + "), outside the 40x25 grid");
      continue;
    }
    // Row and column are in range here, so the index is at most 24 * 40 + 39 = 999.
    ++seen[r * kColumns + c];
  }
  if (outside > 1) problems.push_back(std::to_string(outside) + " records in all lie outside the grid");
  // In a file of 1000 records a repeat leaves another block out, so both counts usually rise
  // together. A block named three times counts once in twice but leaves two missing.
  int missing = 0, twice = 0;
  for (int i = 0; i < kBlocks; ++i) {
    if (seen[i] == 0) ++missing;
    if (seen[i] > 1) ++twice;
  }
  if (missing)
    problems.push_back(std::to_string(missing) + " blocks are never named: the dissolve leaves them blank");
  if (twice) problems.push_back(std::to_string(twice) + " blocks are named more than once");
  return problems;
}

}  // namespace vemo::kit
