// The page script "vemodata.008": lines of code page 437 bytes ended by
// CR LF, pages of at most eight lines, "****" a page break, "1111" to
// "4444" on the first line of a page starting an effect, four bytes ABh
// the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::kit {

constexpr size_t kScriptCapacity = 20480;  // the show reads no more
// The longest text that can build to a script: every character of code
// page 437 takes at most three bytes of UTF-8, and a line end no more than
// its CR LF.
constexpr size_t kScriptTextLimit = 3 * kScriptCapacity;
constexpr int kScreenColumns = 13;         // glyphs that fit across the screen
constexpr int kLineCapacity = 24;          // bytes of a line the page store holds
constexpr int kPageLines = 8;

// What is wrong, as a kind and the numbers its message names; the message
// is put into words when it is asked for (a text of random characters has a
// problem for nearly every one of them).
enum class ScriptProblemKind : uint8_t {
  NotUtf8,                // column
  ControlCharacter,       // character, column
  NoCodePage437Form,      // character, column
  EndMarkerCutsPage,      // the page's lines, its first line
  MarkerShownAsText,      // the marker's digit
  LineTooLong,            // the line's characters
  LineWraps,              // the line's characters
  ControlByteInLine,      // character
  PageTooLong,            // the page's first line
  AfterEndMarker,
  ScriptTooLarge,         // the script's bytes
  LastLineWithoutCrLf,
  CrWithoutLf,
  LineFeedInLine,
  NoEndMarkerInReach,
  NoEndMarker,
  WordTooLong,            // column, the word's characters
  PageOverflows,          // the page's first line
  WrapMakesMarker,        // column
};

struct ScriptProblem {
  int line;  // 1-based line of the file the problem is on (0: the file)
  bool error;  // an error stops the script from being built
  ScriptProblemKind kind;
  size_t number = 0;  // see the kinds
  uint32_t second = 0;
  char32_t character = 0;

  std::string message() const;
};

struct BuiltScript {
  std::vector<uint8_t> bytes;  // empty when there are errors
  // For each line of the script built, the line of the text it comes from
  // (a line broken between words gives several); 0 for a line added.
  std::vector<int> text_lines;
  std::vector<ScriptProblem> problems;
};

// How the text's lines become the lines of the pages.
struct ScriptOptions {
  // Lines longer than the screen is wide are broken between words into
  // lines of at most 13 characters; a word longer than that is an error.
  // Without it, lines are kept as written.
  bool wrap = true;
  // A page of more than 8 lines runs off the bottom of the screen: an
  // error, or, when the author chose it, the ninth line starts a new page
  // (as the show's pager does by itself).
  bool overflow_new_page = false;
};

// Builds the script from UTF-8 text (LF or CR LF line ends, a byte-order
// mark at the start dropped): every character to its code page 437 byte,
// CR LF after every line, a page break before the end marker where the
// last page needs one (the show never draws a page that the end marker cuts
// short), the end marker last.
BuiltScript build_script(std::string_view utf8, const ScriptOptions& options = {});

// Checks a built script file as the show will read it.
std::vector<ScriptProblem> check_built_script(const std::vector<uint8_t>& file);

// Decodes the UTF-8 character at text[at] into c and moves at past it.
// Returns false, leaving at where it was, for what is not UTF-8: a stray
// continuation byte, a cut sequence, an overlong form, a surrogate
// (D800h to DFFFh) or a code point above 10FFFFh.
bool decode_utf8(std::string_view text, size_t& at, char32_t& c);

// The code page 437 byte of a Unicode character, or -1 when it has none.
int unicode_to_cp437(char32_t c);

// "line N: message" or "message".
std::string format_problem(const ScriptProblem& p);

}  // namespace vemo::kit
