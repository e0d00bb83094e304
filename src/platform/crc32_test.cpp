// The fast CRC-32 against zlib's, whose value the frame log promises.
#include "platform/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace vemo::platform {
namespace {

// Every path gives zlib's value; on a processor without folding (or its
// 512-bit form) a path that would take it is the one below, and the test
// says so.
class Crc32Paths : public ::testing::TestWithParam<Crc32Path> {};

INSTANTIATE_TEST_SUITE_P(EachWay, Crc32Paths,
                         ::testing::Values(Crc32Path::fastest, Crc32Path::carryless, Crc32Path::portable),
                         [](const auto& info) {
                           return info.param == Crc32Path::fastest     ? "Fastest"
                                  : info.param == Crc32Path::carryless ? "Carryless"
                                                                       : "Portable";
                         });

TEST_P(Crc32Paths, EqualsZlibForEveryLengthAndStart) {
  if (GetParam() != Crc32Path::portable && !crc32_folds()) GTEST_SKIP() << "this processor does not fold; the portable path is the only one";
  if (GetParam() == Crc32Path::fastest && !crc32_folds_wide())
    GTEST_SKIP() << "this processor has no 512-bit folding; the fastest path is the carry-less one";
  std::mt19937 random(7);
  // Lengths around the foldings' edges (64 and 256 bytes, 16-byte steps,
  // tails) and the frame's 768 + 64000 bytes.
  const size_t lengths[] = {0,   1,   15,  16,  63,  64,  65,  79,   80,    127,   128,   129,  255,
                            256, 257, 271, 272, 320, 336, 511, 512,  527,   768,   1000,  64000, 64768, 65537};
  for (size_t n : lengths) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    for (uint32_t start : {0u, 0xffffffffu, static_cast<uint32_t>(random())}) {
      uint32_t expect = static_cast<uint32_t>(crc32(start, bytes.data(), static_cast<uInt>(n)));
      EXPECT_EQ(crc32_update(start, bytes.data(), n, GetParam()), expect) << n << " bytes from " << start;
    }
  }
}

TEST(Crc32, APictureInTwoPartsIsThePictureWhole) {
  std::vector<uint8_t> frame(768 + 64000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 + i / 320);
  uint32_t whole = crc32_update(0, frame.data(), frame.size());
  uint32_t parts = crc32_update(crc32_update(0, frame.data(), 768), frame.data() + 768, 64000);
  EXPECT_EQ(parts, whole);
  EXPECT_EQ(whole, static_cast<uint32_t>(crc32(0, frame.data(), static_cast<uInt>(frame.size()))));
}

}  // namespace
}  // namespace vemo::platform
