// The block-order file: 1000 records of two bytes (column 0-39, row 0-24)
// naming the 8x8 blocks of the title dissolve in the order they appear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vemo::kit {

enum class BlockPattern { random, raster, spiral, diagonal, centre };

std::optional<BlockPattern> parse_block_pattern(const std::string& name);

// Every block exactly once, in the pattern's order. Only random uses the
// seed; the same seed gives the same order on every machine.
std::vector<uint8_t> make_block_order(BlockPattern pattern, uint32_t seed);

// Problems with a block-order file, one line each; empty when it names
// every block once.
std::vector<std::string> check_block_order(const std::vector<uint8_t>& file);

}  // namespace vemo::kit
