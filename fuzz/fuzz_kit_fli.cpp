// The kit's FLI reader (vemokit check and info), with any file.
//
// Properties, for every input:
// - read_fli returns (it never throws) and describe_fli can tell of what
//   it read;
// - records are in file order, inside the file, each chunk inside the
//   file and after its frame's header;
// - decoding gives one picture per record, with a palette of 6-bit
//   values (the pictures are looked at as they come, not kept: a file of a
//   thousand empty frames would cost 64 MB of copies);
// - reading without decoding finds the same structure and problems.
#include <cstring>
#include <span>

#include "animation.h"
#include "fuzz_common.h"

using namespace vemo::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Read straight from libFuzzer's buffer, which ends where the input does.
  const std::span<const uint8_t> file(data, size);
  size_t pictures = 0;
  const vemo::kit::FliPictures look = [&pictures](const uint8_t* pixels, const vemo::kit::Palette& palette6) {
    VEMO_FUZZ_CHECK(pixels != nullptr);
    // Every value is at most 63 when no value has a bit above the sixth;
    // eight values at a time.
    uint64_t bits = 0;
    for (size_t i = 0; i < palette6.size(); i += 8) {
      uint64_t eight;
      std::memcpy(&eight, palette6.data() + i, 8);
      bits |= eight;
    }
    VEMO_FUZZ_CHECK((bits & 0xC0C0C0C0C0C0C0C0u) == 0);
    ++pictures;
  };
  const vemo::kit::FliFile fli = vemo::kit::scan_fli(file, &look);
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
  VEMO_FUZZ_CHECK(pictures == fli.records.size());
  VEMO_FUZZ_CHECK(fli.decoded.empty());
  const vemo::kit::FliFile plain = vemo::kit::read_fli(file, false);
  VEMO_FUZZ_CHECK(plain.records.size() == fli.records.size());
  VEMO_FUZZ_CHECK(plain.problems == fli.problems);
  VEMO_FUZZ_CHECK(plain.decoded.empty());
  return 0;
}
