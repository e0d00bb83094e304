// The command interpreter's reading of batch lines, with any batch file.
//
// The file is read from memory as vemo-cmd reads it from disk, line by line
// through read_batch_line, and every line is split into its arguments.
// Properties, for every input:
// - the lines are exactly those of a plain split of the bytes at CR LF, a
//   lone CR or LF, up to the first end-of-file byte 1Ah: same count, same
//   text, same order;
// - no line holds a CR or LF, none more than kLongestBatchLine bytes (a
//   longer one is reported TooLong and holds nothing), and one is HasNul
//   exactly when it holds a NUL byte;
// - after the end every further read is End;
// - the arguments of a line never hold a blank outside double quotes nor a
//   double quote, and together hold no more bytes than the line.
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "platform/cmd/interpreter.h"

using namespace vemo::fuzz;
using vemo::cmd::BatchLine;

namespace {

std::FILE* open_input(const uint8_t* data, size_t size) {
  std::FILE* f = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : std::fopen("/dev/null", "rb");
  if (!f) std::abort();
  return f;
}

// The lines as a plain split of the whole input sees them.
std::vector<std::string> split_lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < size && data[i] != 0x1A) {
    std::string line;
    while (i < size && data[i] != 0x1A && data[i] != '\r' && data[i] != '\n') line += static_cast<char>(data[i++]);
    if (i < size && data[i] == '\r') {
      ++i;
      if (i < size && data[i] == '\n') ++i;
    } else if (i < size && data[i] == '\n') {
      ++i;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> expected = split_lines(data, size);
  std::FILE* f = open_input(data, size);
  size_t n = 0;
  for (;; ++n) {
    BatchLine line = vemo::cmd::read_batch_line(f);
    if (line.status == BatchLine::End) break;
    VEMO_FUZZ_CHECK(n < expected.size());
    const std::string& want = expected[n];
    VEMO_FUZZ_CHECK(line.text.find_first_of("\r\n") == std::string::npos);
    if (want.size() > vemo::cmd::kLongestBatchLine) {
      VEMO_FUZZ_CHECK(line.status == BatchLine::TooLong);
      VEMO_FUZZ_CHECK(line.text.empty());
      continue;
    }
    VEMO_FUZZ_CHECK(line.text == want);
    const bool nul = want.find('\0') != std::string::npos;
    VEMO_FUZZ_CHECK(line.status == (nul ? BatchLine::HasNul : BatchLine::Ok));
    size_t bytes = 0;
    for (const std::string& arg : vemo::cmd::split_arguments(line.text)) {
      VEMO_FUZZ_CHECK(arg.find('"') == std::string::npos);
      if (want.find('"') == std::string::npos) VEMO_FUZZ_CHECK(arg.find_first_of(" \t") == std::string::npos);
      bytes += arg.size();
    }
    VEMO_FUZZ_CHECK(bytes <= line.text.size());
  }
  VEMO_FUZZ_CHECK(n == expected.size());
  VEMO_FUZZ_CHECK(vemo::cmd::read_batch_line(f).status == BatchLine::End);
  std::fclose(f);
  return 0;
}
