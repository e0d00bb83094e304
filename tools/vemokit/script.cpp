// Building and checking page scripts. Both walk the lines the way the
// show's pager does, so that what is reported is what the viewer would see.
#include "script.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

#include "platform/process.h"

namespace vemo::kit {

namespace {

constexpr std::string_view kPageBreak = "****";
constexpr std::string_view kEndMarker = "\xAB\xAB\xAB\xAB";

bool is_action_marker(std::string_view s) { return s == "1111" || s == "2222" || s == "3333" || s == "4444"; }

// The plain character for the typographic ones an editor puts in: curly
// quotes, dashes, the ellipsis.
const char* plain_form(char32_t c) {
  switch (c) {
    case U'\u2018': case U'\u2019': case U'\u201A': case U'\u2032': return "'";
    case U'\u201C': case U'\u201D': case U'\u201E': case U'\u2033': return "\"";
    case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2014': case U'\u2212': return "-";
    case U'\u2026': return "...";
    default: return nullptr;
  }
}

struct Line {
  int number;
  std::string_view bytes;  // code page 437
};

// Bytes 80h to FFh by their Unicode characters, for a binary search; of two
// bytes with one character the lower comes first.
struct Cp437ByUnicode {
  std::array<std::pair<char32_t, int>, 128> entries;
  Cp437ByUnicode() {
    for (int b = 0x80; b < 256; ++b) entries[b - 0x80] = {platform::cp437_to_unicode(static_cast<unsigned char>(b)), b};
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
};

// Walks the lines as pages, the way the pager reads them, and reports what
// would not look as the author meant. Returns the number of lines on the
// page open at the end (0 when the last page is closed).
int check_pages(const std::vector<Line>& lines, std::vector<ScriptProblem>& out) {
  int n = 0;           // lines on the current page
  int page_start = 0;  // line number of its first line
  for (const Line& l : lines) {
    const std::string_view s = l.bytes;
    if (s == kEndMarker) {
      if (n > 0)
        out.push_back({l.number, false, ScriptProblemKind::EndMarkerCutsPage, static_cast<size_t>(n),
                       static_cast<uint32_t>(page_start)});
      return 0;
    }
    if (s == kPageBreak) {
      n = 0;
      continue;
    }
    if (n == 0 && is_action_marker(s)) continue;  // an action; the next line opens a new page
    if (is_action_marker(s))
      out.push_back({l.number, false, ScriptProblemKind::MarkerShownAsText, 0, 0, static_cast<char32_t>(s[0])});
    if (s.size() > static_cast<size_t>(kLineCapacity))
      out.push_back({l.number, true, ScriptProblemKind::LineTooLong, s.size()});
    else if (s.size() > static_cast<size_t>(kScreenColumns))
      out.push_back({l.number, false, ScriptProblemKind::LineWraps, s.size()});
    for (unsigned char b : s)
      if (b < 32) {
        out.push_back({l.number, false, ScriptProblemKind::ControlByteInLine, 0, 0, b});
        break;
      }
    if (n == 0) page_start = l.number;
    if (++n == kPageLines) n = 0;  // the page is full; the next line starts another
  }
  return n;
}

// Lines over eight on one page (between page breaks and markers) are
// reported once per page, on the ninth line: as a warning of a built file
// (the show starts a new page there), as an error of a text whose author
// has not chosen that, or not at all where the author has.
enum class LongPages { warn, error, allow };
void check_long_pages(const std::vector<Line>& lines, LongPages how, std::vector<ScriptProblem>& out) {
  if (how == LongPages::allow) return;
  int run = 0, start = 0;
  for (const Line& l : lines) {
    if (l.bytes == kEndMarker) return;
    if (l.bytes == kPageBreak || (run == 0 && is_action_marker(l.bytes))) {
      run = 0;
      continue;
    }
    if (run == 0) start = l.number;
    if (++run == kPageLines + 1) {
      if (how == LongPages::error) out.push_back({l.number, true, ScriptProblemKind::PageOverflows, static_cast<size_t>(start)});
      else out.push_back({l.number, false, ScriptProblemKind::PageTooLong, static_cast<size_t>(start)});
    }
  }
}

// Where a line of more characters than fit across the screen is broken:
// between words, as many words to a line as fit, the spaces at each break
// dropped (and those at the end). Spaces between the words of a line and
// before its first word stay as written. Each piece is [begin, end) of
// the line; a word longer than a whole line is a problem instead.
struct Piece {
  size_t begin, end;
};
bool wrap_line(std::string_view s, std::vector<Piece>& pieces, size_t& long_word, size_t& long_size) {
  const size_t width = static_cast<size_t>(kScreenColumns);
  pieces.clear();
  size_t at = 0;
  bool open = false;  // a piece holds a word
  Piece cur{0, 0};
  while (at < s.size()) {
    size_t ws = s.find_first_not_of(' ', at);
    if (ws == std::string_view::npos) break;
    size_t we = s.find(' ', ws);
    if (we == std::string_view::npos) we = s.size();
    if (we - ws > width) {
      long_word = ws;
      long_size = we - ws;
      return false;
    }
    if (!open) {
      // The first piece keeps the line's indent where the word fits beside it.
      cur = {pieces.empty() && we <= width ? 0 : ws, we};
      open = true;
    } else if (we - cur.begin <= width) {
      cur.end = we;
    } else {
      pieces.push_back(cur);
      cur = {ws, we};
    }
    at = we;
  }
  pieces.push_back(open ? cur : Piece{0, 0});  // a line of spaces alone is an empty line
  return true;
}

}  // namespace

bool decode_utf8(std::string_view text, size_t& at, char32_t& c) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  int len;
  char32_t least;  // the smallest code point of this length: below it the form is overlong
  if (lead < 0x80) {
    c = lead;
    ++at;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    c = lead & 0x1F, len = 2, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    c = lead & 0x0F, len = 3, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    c = lead & 0x07, len = 4, least = 0x10000;
  } else {
    return false;  // a continuation byte, C0 and C1 (always overlong), F5 to FF
  }
  if (text.size() - at < static_cast<size_t>(len)) return false;
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(at + k);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  at += len;
  return true;
}

int unicode_to_cp437(char32_t c) {
  if (c < 0x80) return static_cast<int>(c);
  static const Cp437ByUnicode table;
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), c,
                                   [](const auto& e, char32_t u) { return e.first < u; });
  return it != table.entries.end() && it->first == c ? it->second : -1;
}

std::string format_problem(const ScriptProblem& p) {
  return (p.line > 0 ? "line " + std::to_string(p.line) + ": " : std::string()) + p.message();
}

namespace {

// Problems come in runs, each in the order of its lines (the decoding, then
// each check of the pages); they are reported in line order, keeping the
// order they came in within a line. `ends` holds where each run ends.
void sort_by_line(std::vector<ScriptProblem>& problems, std::initializer_list<size_t> ends) {
  const auto by_line = [](const ScriptProblem& a, const ScriptProblem& b) { return a.line < b.line; };
  size_t sorted = 0;  // problems[0, sorted) are in order
  for (size_t end : ends) {
    // Merging keeps the earlier run's problems first within a line.
    if (sorted > 0 && end > sorted && by_line(problems[sorted], problems[sorted - 1]))
      std::inplace_merge(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(sorted),
                         problems.begin() + static_cast<std::ptrdiff_t>(end), by_line);
    sorted = end;
  }
}

}  // namespace

std::string ScriptProblem::message() const {
  char buf[256];  // the longest message is about 170 bytes
  const auto say = [&](auto... values) {
    const int n = std::snprintf(buf, sizeof buf, values...);
    return std::string(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
  };
  const unsigned c = static_cast<unsigned>(character);
  switch (kind) {
    case ScriptProblemKind::NotUtf8:
      return say("not UTF-8 text in column %zu", number);
    case ScriptProblemKind::ControlCharacter:
      return say("control character U+%04X in column %zu has no glyph", c, number);
    case ScriptProblemKind::NoCodePage437Form: {
      const char* instead = plain_form(character);
      return say("character U+%04X in column %zu has no code page 437 form%s%s%s", c, number,
                 instead ? ": write " : "", instead ? instead : "", instead ? " instead" : "");
    }
    case ScriptProblemKind::EndMarkerCutsPage:
      return say("the end marker ends a page that is never shown (the %zu lines before it from line %u); "
                 "put \"****\" before it",
                 number, second);
    case ScriptProblemKind::MarkerShownAsText:
      return say("\"%c%c%c%c\" is not the first line of its page: it is shown as text", c, c, c, c);
    case ScriptProblemKind::LineTooLong:
      return say("%zu characters: a line holds at most %d", number, kLineCapacity);
    case ScriptProblemKind::LineWraps:
      return say("%zu characters: only %d fit across the screen, the rest wraps round its edges", number,
                 kScreenColumns);
    case ScriptProblemKind::ControlByteInLine:
      return say("control character U+%04X has no glyph", c);
    case ScriptProblemKind::PageTooLong:
      return say("the page from line %zu has more than %d lines: the show starts a new page here", number,
                 kPageLines);
    case ScriptProblemKind::AfterEndMarker:
      return "comes after the end marker and is never shown";
    case ScriptProblemKind::ScriptTooLarge:
      return say("the script is %zu bytes; the show reads only %zu", number, kScriptCapacity);
    case ScriptProblemKind::LastLineWithoutCrLf:
      return "the last line has no CR LF";
    case ScriptProblemKind::CrWithoutLf:
      return "CR without LF: the show skips the byte after the CR";
    case ScriptProblemKind::LineFeedInLine:
      return "a line feed inside the line (line ends must be CR LF)";
    case ScriptProblemKind::NoEndMarkerInReach:
      return "no end marker in the first 20480 bytes, which are all the show reads";
    case ScriptProblemKind::NoEndMarker:
      return "no end marker (a line of four bytes ABh): the show would read on past the script";
    case ScriptProblemKind::WordTooLong:
      return say("the word in column %zu has %u characters: only %d fit across the screen", number, second,
                 kScreenColumns);
    case ScriptProblemKind::WrapMakesMarker:
      return say("the word in column %zu would stand alone on a line and be read as a marker: "
                 "break the line yourself", number);
    case ScriptProblemKind::PageOverflows:
      return say("the page from line %zu runs off the bottom of the screen: a page has at most %d lines; "
                 "put \"****\" before this line, or let the page go on to a new one (--overflow new-page)",
                 number, kPageLines);
  }
  return "";
}

BuiltScript build_script(std::string_view utf8, const ScriptOptions& options) {
  BuiltScript result;
  // A byte-order mark, which some editors put at the start of UTF-8 text,
  // is no character of the text.
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  auto& problems = result.problems;
  // The script is written as the lines are read, each line's code page 437
  // bytes and its CR LF; a line is its number and where its bytes stand. A
  // line takes at most the bytes of its text and line end and one more (a
  // CR LF for a lone LF), a line broken between words one more a break (a
  // CR LF for a space, each piece a character at least), and the page
  // break and end marker twelve.
  std::vector<uint8_t>& out = result.bytes;
  out.resize(utf8.size() + utf8.size() / 2 + static_cast<size_t>(std::count(utf8.begin(), utf8.end(), '\n')) + 2 +
             12);
  uint8_t* const w = out.data();
  size_t n = 0;  // bytes written
  struct Place {
    int number;
    size_t at, size;
  };
  std::vector<Place> places;
  std::vector<Piece> pieces;
  std::string wrapped;  // the line being broken
  {
    size_t pos = 0;
    int number = 0;
    while (pos < utf8.size()) {
      size_t nl = utf8.find('\n', pos);
      std::string_view raw = utf8.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? utf8.size() : nl + 1;
      ++number;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      const size_t start = n;
      bool bad_utf8 = false;
      for (size_t i = 0, column = 1; i < raw.size(); ++column) {
        const unsigned char b = static_cast<unsigned char>(raw[i]);
        if (b >= 0x20 && b < 0x7F) {  // printable ASCII is itself
          w[n++] = b;
          ++i;
          continue;
        }
        char32_t c;
        if (!decode_utf8(raw, i, c)) {
          problems.push_back({number, true, ScriptProblemKind::NotUtf8, column});
          bad_utf8 = true;
          break;
        }
        // A character refused holds its column, so that the columns of
        // what follows are still told right (the script is not written).
        if (c == U'\t' || c < 0x20 || c == 0x7F) {
          problems.push_back({number, true, ScriptProblemKind::ControlCharacter, column, 0, c});
          w[n++] = '?';
          continue;
        }
        int cp = unicode_to_cp437(c);
        if (cp < 0) {
          problems.push_back({number, true, ScriptProblemKind::NoCodePage437Form, column, 0, c});
          w[n++] = '?';
          continue;
        }
        w[n++] = static_cast<uint8_t>(cp);
      }
      if (bad_utf8) {
        n = start;
        continue;
      }
      if (options.wrap && n - start > static_cast<size_t>(kScreenColumns)) {
        const std::string_view line(reinterpret_cast<const char*>(w) + start, n - start);
        size_t long_word = 0, long_size = 0;
        if (!wrap_line(line, pieces, long_word, long_size)) {
          problems.push_back({number, true, ScriptProblemKind::WordTooLong, long_word + 1,
                              static_cast<uint32_t>(long_size)});
          n = start;
          continue;
        }
        wrapped.assign(line);
        // A word that the breaks leave alone on its line must not read as
        // a page break, a marker or the end.
        bool marker = false;
        for (const Piece& piece : pieces) {
          const std::string_view p = std::string_view(wrapped).substr(piece.begin, piece.end - piece.begin);
          if (pieces.size() > 1 && (p == kPageBreak || p == kEndMarker || is_action_marker(p))) {
            problems.push_back({number, true, ScriptProblemKind::WrapMakesMarker, piece.begin + 1});
            marker = true;
            break;
          }
        }
        n = start;
        if (marker) continue;
        for (const Piece& piece : pieces) {
          places.push_back({number, n, piece.end - piece.begin});
          for (size_t k = piece.begin; k < piece.end; ++k) w[n++] = static_cast<uint8_t>(wrapped[k]);
          w[n++] = '\r';
          w[n++] = '\n';
        }
        continue;
      }
      places.push_back({number, start, n - start});
      w[n++] = '\r';
      w[n++] = '\n';
    }
  }
  // Blank lines at the very end are an editor's, not a page of their own.
  while (!places.empty() && places.back().size == 0) places.pop_back();
  n = places.empty() ? 0 : places.back().at + places.back().size + 2;
  std::vector<Line> lines;
  lines.reserve(places.size() + 2);
  bool has_end = false;
  for (const Place& p : places) {
    lines.push_back({p.number, std::string_view(reinterpret_cast<const char*>(w) + p.at, p.size)});
    if (lines.back().bytes == kEndMarker) has_end = true;
  }

  const size_t decoded = problems.size();
  int open = check_pages(lines, problems);
  const size_t paged = problems.size();
  check_long_pages(lines, options.overflow_new_page ? LongPages::allow : LongPages::error, problems);
  const size_t long_pages = problems.size();
  const auto add = [&](std::string_view marker) {
    lines.push_back({0, marker});
    for (char b : marker) w[n++] = static_cast<uint8_t>(b);
    w[n++] = '\r';
    w[n++] = '\n';
  };
  if (!has_end && open > 0) add(kPageBreak);
  if (!has_end) add(kEndMarker);
  bool seen_end = false;
  for (const Line& l : lines) {
    if (seen_end && l.number > 0) {
      problems.push_back({l.number, false, ScriptProblemKind::AfterEndMarker});
      break;
    }
    if (l.bytes == kEndMarker) seen_end = true;
  }
  const size_t after_end = problems.size();

  if (n > kScriptCapacity) problems.push_back({0, true, ScriptProblemKind::ScriptTooLarge, n});
  bool errors = false;
  for (const auto& p : problems) errors |= p.error;
  if (errors) {
    out = {};
  } else {
    out.resize(n);
    for (const Line& l : lines) result.text_lines.push_back(l.number);
  }
  sort_by_line(problems, {decoded, paged, long_pages, after_end, problems.size()});
  return result;
}

std::vector<ScriptProblem> check_built_script(const std::vector<uint8_t>& file) {
  std::vector<ScriptProblem> problems;
  // The show reads only the first 20480 bytes: everything is judged on them.
  size_t size = std::min(file.size(), kScriptCapacity);
  std::vector<Line> lines;
  size_t pos = 0;
  int number = 0;
  bool ended = false;
  while (pos < size) {
    ++number;
    size_t cr = pos;
    while (cr < size && file[cr] != '\r') ++cr;
    const std::string_view s(reinterpret_cast<const char*>(file.data()) + pos, cr - pos);
    if (cr >= size) {
      // A line cut off by the show's 20480 bytes is judged by the missing
      // end marker alone.
      if (file.size() <= kScriptCapacity) problems.push_back({number, true, ScriptProblemKind::LastLineWithoutCrLf});
      lines.push_back({number, s});
      break;
    }
    if (cr + 1 >= size || file[cr + 1] != '\n')
      problems.push_back({number, false, ScriptProblemKind::CrWithoutLf});
    if (s.find('\n') != std::string_view::npos)
      problems.push_back({number, false, ScriptProblemKind::LineFeedInLine});
    lines.push_back({number, s});
    pos = cr + 2;
    if (s == kEndMarker) {
      ended = true;
      break;
    }
  }
  const size_t read = problems.size();
  check_pages(lines, problems);
  const size_t paged = problems.size();
  check_long_pages(lines, LongPages::warn, problems);
  const size_t long_pages = problems.size();
  if (!ended)
    problems.push_back({0, true,
                        file.size() > kScriptCapacity ? ScriptProblemKind::NoEndMarkerInReach
                                                      : ScriptProblemKind::NoEndMarker});
  sort_by_line(problems, {read, paged, long_pages, problems.size()});
  return problems;
}

}  // namespace vemo::kit
