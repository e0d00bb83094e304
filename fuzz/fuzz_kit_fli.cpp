// The kit's FLI reader (vemokit check and info), with any file.
//
// Properties, for every input:
// - read_fli returns (it never throws) and describe_fli can tell of what
//   it read;
// - records are in file order, inside the file, each chunk inside the
//   file and after its frame's header;
// - decoding gives one 320x200 picture per record;
// - reading without decoding finds the same structure and problems.
#include <vector>

#include "animation.h"
#include "fuzz_common.h"

using namespace vemo::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const vemo::kit::FliFile fli = vemo::kit::read_fli(file, true);
  (void)vemo::kit::describe_fli(fli);
  uint64_t last = 0;
  for (const vemo::kit::FliFrame& frame : fli.records) {
    VEMO_FUZZ_CHECK(frame.offset >= last);
    VEMO_FUZZ_CHECK(frame.offset < size);
    last = frame.offset;
    for (const vemo::kit::FliChunk& chunk : frame.chunks) {
      VEMO_FUZZ_CHECK(chunk.offset > frame.offset);
      VEMO_FUZZ_CHECK(chunk.offset < size);
    }
  }
  if (!fli.decoded.empty()) {
    VEMO_FUZZ_CHECK(fli.decoded.size() == fli.records.size());
    for (const vemo::kit::IndexedImage& picture : fli.decoded)
      VEMO_FUZZ_CHECK(picture.width == 320 && picture.height == 200 && picture.pixels.size() == 64000);
  }
  const vemo::kit::FliFile plain = vemo::kit::read_fli(file, false);
  VEMO_FUZZ_CHECK(plain.records.size() == fli.records.size());
  VEMO_FUZZ_CHECK(plain.problems == fli.problems);
  VEMO_FUZZ_CHECK(plain.decoded.empty());
  return 0;
}
