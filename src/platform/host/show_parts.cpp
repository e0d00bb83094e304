#include "platform/host/show_parts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace vemo::platform {
namespace {

// What the page loop reads of the script, and how it paces a page.
constexpr size_t kScriptBytes = 20480;
constexpr int kPageLines = 8;
constexpr size_t kLineBytes = 24;
constexpr uint64_t kDissolveWaits = 100;   // the title dissolve: a wait every tenth of 1000 blocks
constexpr uint64_t kWaitsPerGlyph = 3;
constexpr uint64_t kHoldWaits = 50;

const char* const kEffects[] = {"dots", "blobs", "tiles", "replay"};

// One step of the page loop's course, placed as the show's processes see
// it: so many waits after the so-many-th open of the title picture (the
// intro's dissolve is the first; every effect ends with another).
struct Step {
  int effect = -1;  // 0-3 for an effect, -1 for a page
  uint32_t title_open = 1;
  uint64_t waits = 0;
};

// Walks the script as the page loop does in its show passes: the lines of
// a page up to the CR, a page break, an action marker on a page's first
// line, the end marker or the end of the data. A line keeps 24 glyphs.
std::vector<Step> walk_script(const std::vector<uint8_t>& script) {
  std::vector<Step> steps;
  const size_t end = std::min(script.size(), kScriptBytes);
  uint16_t position = 0;
  uint32_t title_open = 1;
  uint64_t waits = kDissolveWaits;
  auto read_line = [&](uint16_t& p, std::string& line) {
    line.clear();
    while (p < end && script[p] != '\r') {
      if (line.size() < kLineBytes) line += static_cast<char>(script[p]);
      ++p;
    }
    if (p >= end) return false;
    p = static_cast<uint16_t>(p + 2);
    return true;
  };
  for (;;) {
    // One show pass: the actions at the head of the page, then the page.
    uint64_t glyphs = 0;
    bool over = false, drawn = false;
    while (!drawn && !over) {
      uint16_t p = position;
      int n = 0;
      bool next_page = false;
      glyphs = 0;
      std::string line;
      while (n < kPageLines) {
        const bool complete = read_line(p, line);
        ++n;
        if (complete && line == "****") {
          --n;
          position = p;
          next_page = n == 0;
          break;
        }
        if (complete && n == 1 && line.size() == 4 && line[0] >= '1' && line[0] <= '4' &&
            line == std::string(4, line[0])) {
          position = p;
          steps.push_back({line[0] - '1', title_open, waits});
          ++title_open;
          waits = kDissolveWaits;
          next_page = true;
          break;
        }
        if (!complete || line == "\xab\xab\xab\xab") {
          over = true;
          break;
        }
        glyphs += line.size();
      }
      if (over || next_page) continue;
      position = p;
      drawn = true;
    }
    if (over) break;
    steps.push_back({-1, title_open, waits});
    // Typed, held, typed away.
    waits += 2 * kWaitsPerGlyph * glyphs + kHoldWaits;
  }
  return steps;
}

bool whole_number(const std::string& text, uint64_t lo, uint64_t* value) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return *value >= lo;
}

// "M:SS", "M:SS.S", "H:MM:SS" or "SECONDSs" in seconds; false for anything else.
bool parse_time(const std::string& text, double* seconds) {
  std::string t = text;
  bool colon = t.find(':') != std::string::npos;
  if (!colon) {
    if (t.size() < 2 || t.back() != 's') return false;
    t.pop_back();
  }
  double total = 0;
  size_t start = 0;
  for (;;) {
    size_t c = t.find(':', start);
    std::string field = t.substr(start, c == std::string::npos ? std::string::npos : c - start);
    if (field.empty() || field.find_first_not_of("0123456789.") != std::string::npos ||
        field.find('.') != field.rfind('.') || field == ".")
      return false;
    if (c != std::string::npos && field.find('.') != std::string::npos) return false;
    total = total * 60 + std::strtod(field.c_str(), nullptr);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  *seconds = total;
  return true;
}

}  // namespace

bool parse_show_part(const std::string& text, ShowPart* part, std::string* error) {
  *part = ShowPart{};
  part->text = text;
  auto fail = [&] {
    *error = "--from takes page:N, effect:dots|blobs|tiles|replay[:N], animation:666|347[:N], title, finale, "
             "tick:T or a time (1:23.5, 83.5s), not '" + text + "'";
    return false;
  };
  double seconds = 0;
  if (parse_time(text, &seconds)) {
    part->kind = "tick";
    part->tick = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(seconds * kRetraceHz)));
    return true;
  }
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    size_t c = text.find(':', start);
    fields.push_back(text.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  part->kind = fields[0];
  uint64_t n = 0;
  if (part->kind == "title" || part->kind == "finale") return fields.size() == 1 || fail();
  if (part->kind == "tick" || part->kind == "page") {
    if (fields.size() != 2 || !whole_number(fields[1], 1, &n)) return fail();
    if (part->kind == "tick") part->tick = n;
    else part->number = static_cast<int>(std::min<uint64_t>(n, 1000000));
    return true;
  }
  if (part->kind == "effect" || part->kind == "animation") {
    if (fields.size() < 2 || fields.size() > 3) return fail();
    part->which = fields[1];
    bool known = false;
    if (part->kind == "effect")
      for (const char* e : kEffects) known = known || part->which == e;
    else
      known = part->which == "666" || part->which == "347";
    if (!known) return fail();
    if (fields.size() == 3) {
      if (!whole_number(fields[2], 1, &n)) return fail();
      part->number = static_cast<int>(std::min<uint64_t>(n, 1000000));
    }
    return true;
  }
  return fail();
}

bool find_start_point(const std::string& show_dir, const ShowPart& part, StartPoint* point, std::string* error) {
  *point = StartPoint{};
  point->armed = 1;
  auto at_open = [&](const char* file, uint32_t open, uint64_t waits) {
    std::snprintf(point->start_file, sizeof point->start_file, "%s", file);
    point->start_open = open;
    point->start_waits = waits;
    return true;
  };
  if (part.kind == "tick") {
    point->start_tick = part.tick;
    return true;
  }
  if (part.kind == "title") return at_open("vemodata.112", 1, 0);
  if (part.kind == "finale") return at_open("vemodata.001", 1, 0);
  if (part.kind == "animation") {
    // The intro plays 666 twice and 347 once; each replay plays 347 again.
    return at_open(part.which == "666" ? "vemodata.666" : "vemodata.347", static_cast<uint32_t>(part.number), 0);
  }
  std::ifstream in(show_dir + "/vemodata.008", std::ios::binary);
  if (!in) {
    *error = "--from " + part.text + ": the show has no page script vemodata.008 to find it in";
    return false;
  }
  std::vector<uint8_t> script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int effect = -1;
  for (int k = 0; k < 4; ++k)
    if (part.which == kEffects[k]) effect = k;
  int seen = 0, pages = 0, runs = 0;
  for (const Step& s : walk_script(script)) {
    (s.effect < 0 ? pages : s.effect == effect ? runs : seen)++;
    if ((part.kind == "page" && s.effect < 0 && pages == part.number) ||
        (part.kind == "effect" && s.effect == effect && runs == part.number))
      return at_open("vemodata.112", s.title_open, s.waits);
  }
  if (part.kind == "page")
    *error = "--from " + part.text + ": the show has " + std::to_string(pages) + (pages == 1 ? " page" : " pages");
  else
    *error = "--from " + part.text + ": the show runs the " + part.which + " effect " +
             (runs == 0 ? "nowhere" : runs == 1 ? "once" : std::to_string(runs) + " times");
  return false;
}

}  // namespace vemo::platform
