// The kit's page scripts: the UTF-8 decoding of the text and the building
// of "vemodata.008", with any text.
//
// Properties, for every input:
// - decode_utf8 takes a character only in its one shortest form: the code
//   point written again as UTF-8 is exactly the bytes it took, never a
//   surrogate, never above U+10FFFF; where it refuses, it moves nothing;
// - build_script never throws; a script it builds without errors is at most
//   20480 bytes, holds the end marker as a line of its own, and no byte
//   below 20h but the CR LF of its line ends;
// - the text is refused as not UTF-8 exactly when some line of it is;
// - every kind of problem it reports is put into words, and only a text
//   that is not UTF-8 is told "not UTF-8".
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "script.h"

using namespace vemo::fuzz;

namespace {

// c written as UTF-8 into out; returns its length.
size_t utf8_of(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  init_harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = true;
  for (size_t at = 0; at < text.size();) {
    size_t from = at;
    char32_t c = 0;
    if (!vemo::kit::decode_utf8(text, at, c)) {
      VEMO_FUZZ_CHECK(at == from);
      valid = false;
      ++at;
      continue;
    }
    VEMO_FUZZ_CHECK(at > from && at - from <= 4);
    VEMO_FUZZ_CHECK(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
    char again[4];
    VEMO_FUZZ_CHECK(utf8_of(c, again) == at - from);
    for (size_t k = 0; k < at - from; ++k) VEMO_FUZZ_CHECK(text[from + k] == again[k]);
  }
  const vemo::kit::BuiltScript built = vemo::kit::build_script(text);
  // The problems are told by their kinds; the first of each kind is put
  // into words (words for every problem would cost more than the building).
  bool refused_as_not_utf8 = false;
  uint32_t worded = 0;  // a bit a kind
  for (const vemo::kit::ScriptProblem& p : built.problems) {
    const bool not_utf8 = p.kind == vemo::kit::ScriptProblemKind::NotUtf8;
    refused_as_not_utf8 |= not_utf8;
    const uint32_t bit = 1u << static_cast<unsigned>(p.kind);
    if (worded & bit) continue;
    worded |= bit;
    const std::string words = p.message();
    VEMO_FUZZ_CHECK(!words.empty());
    VEMO_FUZZ_CHECK((words.rfind("not UTF-8", 0) == 0) == not_utf8);
  }
  // A byte that is not UTF-8 may sit in a CR or LF's place of a sequence;
  // line by line the two views agree whenever no line end cuts a sequence.
  if (text.find_first_of("\r\n") == std::string_view::npos) VEMO_FUZZ_CHECK(refused_as_not_utf8 == !valid);
  if (!built.bytes.empty()) {
    VEMO_FUZZ_CHECK(built.bytes.size() <= vemo::kit::kScriptCapacity);
    // The end marker is a line of its own (lines after it are kept, and
    // reported as never shown).
    const std::string_view bytes(reinterpret_cast<const char*>(built.bytes.data()), built.bytes.size());
    VEMO_FUZZ_CHECK(bytes.starts_with("\xAB\xAB\xAB\xAB\r\n") ||
                    bytes.find("\r\n\xAB\xAB\xAB\xAB\r\n") != std::string_view::npos);
    for (size_t i = 0; i < built.bytes.size(); ++i) {
      uint8_t b = built.bytes[i];
      if (b == '\r') VEMO_FUZZ_CHECK(i + 1 < built.bytes.size() && built.bytes[i + 1] == '\n');
      else if (b == '\n') VEMO_FUZZ_CHECK(i > 0 && built.bytes[i - 1] == '\r');
      else VEMO_FUZZ_CHECK(b >= 0x20);
    }
  }
  return 0;
}
