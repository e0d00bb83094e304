// Block orders: every pattern names each of the 1000 blocks once, in the
// order its name promises.
#include "blockorder.h"

#include <gtest/gtest.h>

namespace vemo::kit {
namespace {

// The expected first and last block of a pattern. A last_c of -1 means that the end is not
// checked.
struct Case {
  BlockPattern pattern;
  const char* rule;
  int first_c, first_r, last_c, last_r;
};

TEST(BlockOrder, EveryPatternNamesEveryBlockOnceInItsOrder) {
  const Case cases[] = {
      {BlockPattern::raster, "raster: row by row from the top left", 0, 0, 39, 24},
      {BlockPattern::spiral, "spiral: clockwise from the top left corner, ending inside", 0, 0, -1, -1},
      {BlockPattern::diagonal, "diagonal: from the top left to the bottom right corner", 0, 0, 39, 24},
      {BlockPattern::centre, "centre: from the middle to the corners", 19, 12, -1, -1},
  };
  // All patterns share the two general checks, length and completeness; the first and last blocks
  // then tell one order from another.
  for (const auto& c : cases) {
    auto f = make_block_order(c.pattern, 1);
    // Asserted and not just expected, because the lines below index the bytes directly.
    ASSERT_EQ(f.size(), 2000u) << c.rule;
    EXPECT_TRUE(check_block_order(f).empty()) << c.rule;
    EXPECT_EQ(f[0], c.first_c) << c.rule;
    EXPECT_EQ(f[1], c.first_r) << c.rule;
    // Record 999 is the last and takes bytes 1998 and 1999.
    if (c.last_c >= 0) {
      EXPECT_EQ(f[1998], c.last_c) << c.rule;
      EXPECT_EQ(f[1999], c.last_r) << c.rule;
    }
  }
}

// Pins down the whole raster order: record 41, for example, must be column 1 of row 1.
TEST(BlockOrder, RasterFillsAQuarterRowPerTenBlocks) {
  auto f = make_block_order(BlockPattern::raster, 0);
  for (int k = 0; k < 1000; ++k) {
    ASSERT_EQ(f[2 * k], k % 40);
    ASSERT_EQ(f[2 * k + 1], k / 40);
  }
}

TEST(BlockOrder, SpiralGoesRoundTheEdgeFirst) {
  auto f = make_block_order(BlockPattern::spiral, 0);
  // The first ring: 40 across the top, 24 down the right, 39 back along the
  // bottom, 23 up the left: 126 blocks, all on the edge.
  for (int k = 0; k < 126; ++k) {
    int c = f[2 * k], r = f[2 * k + 1];
    // An edge block has column 0 or 39, or row 0 or 24. Corners satisfy two of these at once and
    // still count as one record.
    ASSERT_TRUE(c == 0 || c == 39 || r == 0 || r == 24) << "record " << k;
  }
  // Record 126 is the first after the outer ring, so the walk must have moved in by one column and
  // one row.
  EXPECT_EQ(f[2 * 126], 1);
  EXPECT_EQ(f[2 * 126 + 1], 1) << "the second ring starts one block in";
}

// Uses the same doubled distance as the sort in make_block_order. Equal distances are allowed, so
// the order within a ring is left open.
TEST(BlockOrder, CentreNeverMovesAwayAndBack) {
  auto f = make_block_order(BlockPattern::centre, 0);
  // Below any distance, the smallest being 1, so the first record passes.
  int last = -1;
  for (int k = 0; k < 1000; ++k) {
    int c = f[2 * k], r = f[2 * k + 1];
    int d = (2 * c - 39) * (2 * c - 39) + (2 * r - 24) * (2 * r - 24);
    ASSERT_GE(d, last) << "record " << k;
    last = d;
  }
}

// The same seed must repeat the order, another seed must change it, and the shuffle must not leave
// the raster order standing.
TEST(BlockOrder, RandomIsFixedBySeed) {
  auto a = make_block_order(BlockPattern::random, 1);
  EXPECT_TRUE(check_block_order(a).empty());
  EXPECT_EQ(a, make_block_order(BlockPattern::random, 1));
  EXPECT_NE(a, make_block_order(BlockPattern::random, 2));
  EXPECT_NE(a, make_block_order(BlockPattern::raster, 1));
}

// Each file is a good raster order with one fault, so the first problem reported is known in
// advance.
TEST(CheckBlockOrder, ReportsWhatTheDissolveWouldGetWrong) {
  auto good = make_block_order(BlockPattern::raster, 0);
  struct Bad {
    const char* rule;
    std::vector<uint8_t> file;
    const char* expected;
  };
  std::vector<Bad> cases;
  // One record short: 999 records of two bytes.
  cases.push_back({"too short", std::vector<uint8_t>(good.begin(), good.begin() + 1998), "not 2000"});
  auto outside = good;
  // Byte 0 is the column of record 0, and 40 is the first value past the grid.
  outside[0] = 40;
  cases.push_back({"a column past 39", outside, "outside the 40x25 grid"});
  auto repeat = good;
  // Both problems follow from this one byte. Missing blocks are reported before repeated ones, so
  // the expected text is that of the missing block.
  repeat[2] = 0;  // record 1 names (0,0) again; (1,0) is never named
  cases.push_back({"a block named twice", repeat, "never named"});
  for (const auto& c : cases) {
    auto problems = check_block_order(c.file);
    // Asserted first, as the next line reads problems[0].
    ASSERT_FALSE(problems.empty()) << c.rule;
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << c.rule << ": " << problems[0];
  }
}

}  // namespace
}  // namespace vemo::kit
