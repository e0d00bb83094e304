// The show's random generator.
#include "effects/random.h"

#include <gtest/gtest.h>

namespace {

TEST(RandomTest, FirstNumbersFromSeedOne) {
  // The well-known sequence of this generator started at 1.
  const int32_t expected[] = {346, 130, 10982, 1090, 11656, 7117, 17595, 6415, 22948, 31126};
  // The state is a global that earlier draws leave changed, so it is set here; the expected list
  // holds only from 1.
  random_seed = 1;
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(random_number(), expected[i]) << "draw " << i;
}

TEST(RandomTest, StateAndResult) {
  struct Case {
    uint32_t seed_before;
    uint32_t seed_after;
    int32_t result;
    const char* rule;
  } cases[] = {
      {1u, 22695478u, 346, "seed x 22695477 + 1; the result is the high half"},
      {0u, 1u, 0, "a zero state moves on to 1"},
      {0xffffffffu, 4272271820u, 32421, "the product wraps modulo 2^32 and bit 31 is dropped from the result"},
  };
  // Setting the state before the draw makes the cases independent of order. In the last one
  // 4272271820 >> 16 is 65189, and dropping bit 31 takes off 32768, leaving 32421.
  for (const Case& c : cases) {
    random_seed = c.seed_before;
    EXPECT_EQ(random_number(), c.result) << c.rule;
    EXPECT_EQ(random_seed, c.seed_after) << c.rule;
  }
}

}  // namespace
