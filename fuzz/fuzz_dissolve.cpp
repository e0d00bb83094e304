// The block dissolve, with any block-order bytes and any picture.
//
// Input: the first 2000 bytes are the block order (cut or padded with 0),
// the next 64000 the picture in BackBuffer (the rest a fixed pattern).
// Properties, for every input:
// - every block the order names inside the 40 x 25 grid is on Screen as in
//   BackBuffer, and every other byte of the window is as it was;
// - the dissolve takes exactly 100 retraces, whatever the records say.
// BlockOrder and BackBuffer are allocations of exactly their sizes, so a read
// past either is a finding of AddressSanitizer.
#include "main/title.h"
#include "fuzz_common.h"

using namespace vemo::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  BackBuffer = static_cast<uint8_t*>(std::malloc(kBackBufferBytes));
  BlockOrder = static_cast<uint8_t*>(std::malloc(kBlockOrderBytes));
  return 0;
}

namespace {
DisplaySnapshot g_before, g_after;
uint8_t g_expected[65536];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t pattern[kBackBufferBytes];
  static const bool made = [] {
    for (uint32_t i = 0; i < kBackBufferBytes; ++i) pattern[i] = static_cast<uint8_t>(~(i * 13 + (i >> 8)));
    return true;
  }();
  (void)made;
  size_t order = std::min<size_t>(size, kBlockOrderBytes);
  std::memset(BlockOrder, 0, kBlockOrderBytes);
  std::memcpy(BlockOrder, data, order);
  std::memcpy(BackBuffer, pattern, kBackBufferBytes);
  if (size > order) std::memcpy(BackBuffer, data + order, std::min<size_t>(size - order, kBackBufferBytes));

  fresh_display();
  g_before.take();
  try {
    dissolve_to_screen();
  } catch (const Ended&) {
    VEMO_FUZZ_CHECK(!"the dissolve never ends the process");
  }
  g_after.take();
  VEMO_FUZZ_CHECK(g_after.tick == g_before.tick + 100);

  std::memcpy(g_expected, g_before.screen, sizeof g_expected);
  for (int k = 0; k < 1000; ++k) {
    uint8_t c = BlockOrder[2 * k], r = BlockOrder[2 * k + 1];
    if (c >= 40 || r >= 25) continue;
    for (int y = 0; y < 8; ++y) {
      uint32_t at = (r * 8u + y) * 320u + c * 8u;
      std::memcpy(g_expected + at, BackBuffer + at, 8);
    }
  }
  VEMO_FUZZ_CHECK(std::memcmp(g_after.screen, g_expected, sizeof g_expected) == 0);
  VEMO_FUZZ_CHECK(std::memcmp(g_after.palette, g_before.palette, 768) == 0);
  return 0;
}
