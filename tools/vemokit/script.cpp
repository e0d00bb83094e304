// Building and checking page scripts. Both walk the lines the way the
// show's pager does, so that what is reported is what the viewer would see.
#include "script.h"

#include <algorithm>
#include <cstdio>

#include "platform/process.h"

namespace vemo::kit {

namespace {

const std::string kPageBreak = "****";
const std::string kEndMarker = "\xAB\xAB\xAB\xAB";

bool is_action_marker(const std::string& s) { return s == "1111" || s == "2222" || s == "3333" || s == "4444"; }

std::string hex_char(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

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
  std::string bytes;  // code page 437
};

// Walks the lines as pages, the way the pager reads them, and reports what
// would not look as the author meant. Returns the number of lines on the
// page open at the end (0 when the last page is closed).
int check_pages(const std::vector<Line>& lines, std::vector<ScriptProblem>& out) {
  int n = 0;           // lines on the current page
  int page_start = 0;  // line number of its first line
  for (const Line& l : lines) {
    const std::string& s = l.bytes;
    if (s == kEndMarker) {
      if (n > 0)
        out.push_back({l.number, false,
                       "the end marker ends a page that is never shown (the " + std::to_string(n) +
                           " lines before it from line " + std::to_string(page_start) + "); put \"****\" before it"});
      return 0;
    }
    if (s == kPageBreak) {
      n = 0;
      continue;
    }
    if (n == 0 && is_action_marker(s)) continue;  // an action; the next line opens a new page
    if (is_action_marker(s))
      out.push_back({l.number, false, "\"" + s + "\" is not the first line of its page: it is shown as text"});
    if (s.size() > static_cast<size_t>(kLineCapacity))
      out.push_back({l.number, true,
                     std::to_string(s.size()) + " characters: a line holds at most " + std::to_string(kLineCapacity)});
    else if (s.size() > static_cast<size_t>(kScreenColumns))
      out.push_back({l.number, false,
                     std::to_string(s.size()) + " characters: only " + std::to_string(kScreenColumns) +
                         " fit across the screen, the rest wraps round its edges"});
    for (unsigned char b : s)
      if (b < 32) {
        out.push_back({l.number, false, "control character " + hex_char(b) + " has no glyph"});
        break;
      }
    if (n == 0) page_start = l.number;
    if (++n == kPageLines) n = 0;  // the page is full; the next line starts another
  }
  return n;
}

// Lines over eight on one page (between page breaks and markers) are
// reported once per page, on the ninth line.
void check_long_pages(const std::vector<Line>& lines, std::vector<ScriptProblem>& out) {
  int run = 0, start = 0;
  for (const Line& l : lines) {
    if (l.bytes == kEndMarker) return;
    if (l.bytes == kPageBreak || (run == 0 && is_action_marker(l.bytes))) {
      run = 0;
      continue;
    }
    if (run == 0) start = l.number;
    if (++run == kPageLines + 1)
      out.push_back({l.number, false,
                     "the page from line " + std::to_string(start) + " has more than " + std::to_string(kPageLines) +
                         " lines: the show starts a new page here"});
  }
}

}  // namespace

bool decode_utf8(const std::string& text, size_t& at, char32_t& c) {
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
  for (int b = 0x80; b < 256; ++b)
    if (platform::cp437_to_unicode(static_cast<unsigned char>(b)) == c) return b;
  return -1;
}

std::string format_problem(const ScriptProblem& p) {
  return (p.line > 0 ? "line " + std::to_string(p.line) + ": " : std::string()) + p.message;
}

BuiltScript build_script(const std::string& utf8) {
  BuiltScript result;
  auto& problems = result.problems;
  std::vector<Line> lines;
  bool has_end = false;
  {
    size_t pos = 0;
    int number = 0;
    while (pos < utf8.size()) {
      size_t nl = utf8.find('\n', pos);
      std::string raw = utf8.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? utf8.size() : nl + 1;
      ++number;
      if (!raw.empty() && raw.back() == '\r') raw.pop_back();
      std::string bytes;
      bool bad_utf8 = false;
      for (size_t i = 0, column = 1; i < raw.size(); ++column) {
        char32_t c;
        if (!decode_utf8(raw, i, c)) {
          problems.push_back({number, true, "not UTF-8 text in column " + std::to_string(column)});
          bad_utf8 = true;
          break;
        }
        int cp = unicode_to_cp437(c);
        if (c == U'\t' || c < 0x20 || c == 0x7F) {
          problems.push_back({number, true, "control character " + hex_char(c) + " in column " +
                                                std::to_string(column) + " has no glyph"});
          continue;
        }
        if (cp < 0) {
          const char* instead = plain_form(c);
          problems.push_back({number, true, "character " + hex_char(c) + " in column " +
                                                std::to_string(column) + " has no code page 437 form" +
                                                (instead ? std::string(": write ") + instead + " instead" : "")});
          continue;
        }
        bytes += static_cast<char>(cp);
      }
      if (bad_utf8) continue;
      lines.push_back({number, bytes});
    }
  }
  // Blank lines at the very end are an editor's, not a page of their own.
  while (!lines.empty() && lines.back().bytes.empty()) lines.pop_back();
  for (const Line& l : lines)
    if (l.bytes == kEndMarker) has_end = true;

  int open = check_pages(lines, problems);
  check_long_pages(lines, problems);
  if (!has_end && open > 0) lines.push_back({0, kPageBreak});
  if (!has_end) lines.push_back({0, kEndMarker});
  bool seen_end = false;
  for (const Line& l : lines) {
    if (seen_end && l.number > 0) {
      problems.push_back({l.number, false, "comes after the end marker and is never shown"});
      break;
    }
    if (l.bytes == kEndMarker) seen_end = true;
  }

  std::vector<uint8_t> bytes;
  for (const Line& l : lines) {
    bytes.insert(bytes.end(), l.bytes.begin(), l.bytes.end());
    bytes.push_back('\r');
    bytes.push_back('\n');
  }
  if (bytes.size() > kScriptCapacity)
    problems.push_back({0, true, "the script is " + std::to_string(bytes.size()) + " bytes; the show reads only " +
                                     std::to_string(kScriptCapacity)});
  bool errors = false;
  for (const auto& p : problems) errors |= p.error;
  if (!errors) result.bytes = std::move(bytes);
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ScriptProblem& a, const ScriptProblem& b) { return a.line < b.line; });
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
    std::string s(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(cr));
    if (cr >= size) {
      // A line cut off by the show's 20480 bytes is judged by the missing
      // end marker alone.
      if (file.size() <= kScriptCapacity) problems.push_back({number, true, "the last line has no CR LF"});
      lines.push_back({number, s});
      break;
    }
    if (cr + 1 >= size || file[cr + 1] != '\n')
      problems.push_back({number, false, "CR without LF: the show skips the byte after the CR"});
    if (s.find('\n') != std::string::npos)
      problems.push_back({number, false, "a line feed inside the line (line ends must be CR LF)"});
    lines.push_back({number, s});
    pos = cr + 2;
    if (s == kEndMarker) {
      ended = true;
      break;
    }
  }
  check_pages(lines, problems);
  check_long_pages(lines, problems);
  if (!ended)
    problems.push_back({0, true,
                        file.size() > kScriptCapacity
                            ? "no end marker in the first 20480 bytes, which are all the show reads"
                            : "no end marker (a line of four bytes ABh): the show would read on past the script"});
  std::stable_sort(problems.begin(), problems.end(),
                   [](const ScriptProblem& a, const ScriptProblem& b) { return a.line < b.line; });
  return problems;
}

}  // namespace vemo::kit
