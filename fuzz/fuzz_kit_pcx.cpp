// The kit's PCX reader (vemokit check and info), with any file.
//
// Properties, for every input:
// - decode_pcx returns (it never throws) a picture that is either empty or
//   320x200 with 64000 pixels;
// - a picture it decodes, written again by the kit's encoder, decodes to
//   the same pixels (and palette, when the file had one) with no problem
//   at all: what the kit writes, its reader takes without a word.
#include <vector>

#include "fuzz_common.h"
#include "picture.h"

using namespace vemo::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Read straight from libFuzzer's buffer, which ends where the input does.
  const vemo::kit::DecodedPcx first = vemo::kit::decode_pcx({data, size});
  const vemo::kit::IndexedImage& p = first.picture;
  if (p.pixels.empty()) {
    VEMO_FUZZ_CHECK(p.width == 0 || p.width != 320 || p.height != 200);
    return 0;
  }
  VEMO_FUZZ_CHECK(p.width == 320 && p.height == 200 && p.pixels.size() == 64000);
  const vemo::kit::DecodedPcx again = vemo::kit::decode_pcx(vemo::kit::encode_pcx(p));
  VEMO_FUZZ_CHECK(again.problems.empty());
  VEMO_FUZZ_CHECK(again.has_palette);
  VEMO_FUZZ_CHECK(again.picture.pixels == p.pixels);
  if (first.has_palette) {
    // The file keeps six bits of each component.
    for (size_t i = 0; i < p.palette.size(); ++i)
      VEMO_FUZZ_CHECK((again.picture.palette[i] >> 2) == (p.palette[i] >> 2));
  }
  return 0;
}
