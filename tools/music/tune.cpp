/*
 * Turns the text of a tune into an XmModule in two stages. The first walks the lines in order: a
 * line that starts in column one is a statement, and an indented line adds rows to the open track
 * or channel uses to the open pattern. Tracks, patterns and the order are held by name during that
 * walk, so they may refer to names defined further down, while an instrument must be defined above
 * its first use. The second stage resolves those names, lays the tracks out in pattern cells and
 * checks what needs the whole text. Errors leave as a TuneError that carries the source name and
 * the current line number.
 */
#include "music/tune.h"

#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "music/synth.h"

namespace vemo::music {
namespace {

struct Row {
  XmCell cell;
  // Stays false for a hit written as an instrument's name: it gets note C-4, but a transposed
  // pattern leaves it there.
  bool pitched = false;  // a written note, which a pattern may transpose
};

struct Track {
  std::vector<Row> rows;
  int line = 0;
};

// A track as a pattern plays it on one channel.
struct TrackUse {
  // Counted from 1, as written in the tune.
  int channel = 0;
  std::string track;
  int transpose = 0;       // semitones, written notes only
  int delay = 0;           // rows later, the end coming round to the start
  uint8_t instrument = 0;  // another instrument for every note, 0 for none
  // Held in the encoded form 0x10 + N, so a written v0 is 0x10 and stays distinct from 0.
  uint8_t volume = 0;      // volume column for notes without one, 0 for none
  int line = 0;
};

// Holds track names, not rows, because a pattern may be written above the tracks it plays. build()
// looks them up.
struct PatternDef {
  std::string name;
  int rows = 64;
  std::vector<TrackUse> channels;
};

// Good for one parse: build() moves the finished module out of the object.
class Parser {
 public:
  Parser(const std::string& text, const std::string& source) : source_(source) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
    }
  }

  XmModule parse() {
    // The counter is a member, not a local, because fail() reads it for the message. It counts
    // from 1, hence the - 1 in the index.
    for (line_no_ = 1; line_no_ <= static_cast<int>(lines_.size()); ++line_no_) {
      std::string line = strip_comment(lines_[static_cast<size_t>(line_no_ - 1)]);
      std::vector<std::string> words = split(line);
      // Blank and comment-only lines are skipped before the block is touched, so they may stand in
      // the middle of a track or pattern. Past this point the line has at least one character,
      // which line[0] relies on.
      if (words.empty()) continue;
      bool continued = std::isspace(static_cast<unsigned char>(line[0]));
      if (continued) {
        continue_block(words);
      } else {
        // A line in column one closes the open block, whatever it says; "track" and "pattern" then
        // open a new one.
        block_ = Block::None;
        statement(words, line);
      }
    }
    return build();
  }

 private:
  enum class Block { None, Track, Pattern };

  // Being noreturn, it lets callers go straight on to use what they have just checked, as
  // instrument_index() does with its iterator.
  [[noreturn]] void fail(const std::string& message) const {
    throw TuneError(source_ + ":" + std::to_string(line_no_) + ": " + message);
  }

  static std::string strip_comment(const std::string& line) {
    // '#' starts a comment unless it is the sharp of a note (C#4): that one
    // follows a letter.
    bool quoted = false;
    // Quotes are followed so that a title may contain '#'. In "speed 6 # fast" the '#' follows a
    // space and the line is cut there; in "C#4" it follows a letter and stays.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == '#' && !quoted && (i == 0 || !std::isalpha(static_cast<unsigned char>(line[i - 1]))))
        return line.substr(0, i);
    }
    return line;
  }

  static std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
  }

  int number(const std::string& word, int lo, int hi, const char* what) const {
    size_t used = 0;
    int v = 0;
    // std::stoi throws both for a word with no digits and for a value too large for an int; both
    // get the same message.
    try {
      v = std::stoi(word, &used, 10);
    } catch (const std::exception&) {
      fail(std::string(what) + " must be a number, not '" + word + "'");
    }
    // std::stoi stops quietly at the first character it can't use: "12x" gives 12 with used = 2,
    // and the word's size of 3 exposes the rest.
    if (used != word.size()) fail(std::string(what) + " must be a number, not '" + word + "'");
    if (v < lo || v > hi) fail(std::string(what) + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
  }

  void statement(const std::vector<std::string>& w, const std::string& line) {
    const std::string& key = w[0];
    // Both bounds are inclusive and leave out the keyword itself.
    auto args = [&](size_t lo, size_t hi) {
      if (w.size() - 1 < lo || w.size() - 1 > hi) fail("wrong number of words after '" + key + "'");
    };
    if (key == "title") {
      // The title is cut from the whole line, not from the split words, so its inner spaces
      // survive. It runs from the first quote to the last; with a single quote both searches find
      // the same place.
      auto open = line.find('"'), close = line.rfind('"');
      if (open == std::string::npos || close == open) fail("the title is written in double quotes");
      module_.name = line.substr(open + 1, close - open - 1);
      if (module_.name.size() > 20) fail("a title has at most 20 characters");
    } else if (key == "speed") {
      args(1, 1);
      module_.speed = number(w[1], 1, 31, "the speed");
    } else if (key == "bpm") {
      args(1, 1);
      module_.bpm = number(w[1], 32, 255, "the bpm");
    } else if (key == "channels") {
      args(1, 1);
      module_.channels = number(w[1], 2, 32, "the number of channels");
      if (module_.channels % 2) fail("the number of channels must be even");
    } else if (key == "restart") {
      args(1, 1);
      // Checked against the length of the order in build(), since order lines may still follow.
      restart_ = number(w[1], 0, 255, "the restart position");
      restart_line_ = line_no_;
    } else if (key == "instrument") {
      instrument(w);
    } else if (key == "track") {
      args(1, 2);
      if (tracks_.count(w[1])) fail("a second track named '" + w[1] + "'");
      current_track_ = w[1];
      tracks_[w[1]].line = line_no_;
      // Cleared first, so that a track without an instrument doesn't inherit the one of the track
      // before it.
      default_instrument_ = 0;
      if (w.size() == 3) default_instrument_ = instrument_index(w[2]);
      block_ = Block::Track;
    } else if (key == "pattern") {
      args(1, 2);
      if (pattern_index_.count(w[1])) fail("a second pattern named '" + w[1] + "'");
      PatternDef p;
      p.name = w[1];
      if (w.size() == 3) p.rows = number(w[2], 1, 256, "the rows of a pattern");
      pattern_index_[w[1]] = patterns_.size();
      patterns_.push_back(p);
      block_ = Block::Pattern;
    } else if (key == "order") {
      args(1, 256);
      // Several order lines add up to one order. The line number goes along so that build() can
      // point at a name that has no pattern.
      for (size_t i = 1; i < w.size(); ++i) order_.push_back({w[i], line_no_});
    } else {
      fail("unknown word '" + key + "'");
    }
  }

  void instrument(const std::vector<std::string>& w) {
    // Keyword, name and patch make three words and settings come in pairs, so a valid count is
    // odd: "instrument lead square-lead volume 48" has five.
    if (w.size() < 3 || w.size() % 2 == 0) fail("an instrument is: instrument NAME PATCH [volume N] [pan N]");
    const std::string& name = w[1];
    if (instrument_names_.count(name)) fail("a second instrument named '" + name + "'");
    // parse_row() tries these words as a note off, a rest or a note before it looks for an
    // instrument, so an instrument with such a name could not be played by it.
    if (name == "off" || name == "." || parse_note(name) > 0) fail("'" + name + "' cannot name an instrument");
    XmInstrument in;
    try {
      in = make_patch(w[2]);
    } catch (const std::invalid_argument&) {
      std::string known;
      for (const auto& p : patch_names()) known += " " + p;
      fail("no patch named '" + w[2] + "' (there are:" + known + ")");
    }
    for (size_t i = 3; i < w.size(); i += 2) {
      if (w[i] == "volume") {
        in.sample.volume = static_cast<uint8_t>(number(w[i + 1], 0, 64, "the volume"));
      } else if (w[i] == "pan") {
        in.sample.panning = static_cast<uint8_t>(number(w[i + 1], 0, 255, "the panning"));
      } else {
        fail("an instrument has no setting '" + w[i] + "'");
      }
    }
    // Replaces the name the patch gave the instrument; the sample inside keeps its own.
    in.name = name;
    if (module_.instruments.size() == 128) fail("a module has at most 128 instruments");
    module_.instruments.push_back(std::move(in));
    // Taken after the push, so numbers start at 1 and 0 is free to mean no instrument.
    instrument_names_[name] = static_cast<uint8_t>(module_.instruments.size());
  }

  uint8_t instrument_index(const std::string& name) const {
    auto it = instrument_names_.find(name);
    if (it == instrument_names_.end()) fail("no instrument named '" + name + "'");
    return it->second;
  }

  // "C-4" or "C#4" to 1-96; 0 if the word is not a note.
  static int parse_note(const std::string& w) {
    // A letter's position is its semitone above C, with the spaces standing for the black keys: C
    // is 0, E 4, F 5, B 11.
    static const std::string letters = "C D EF G A B";
    if (w.size() != 3) return 0;
    auto pos = letters.find(w[0]);
    if (pos == std::string::npos || w[0] == ' ') return 0;
    int semitone = static_cast<int>(pos);
    if (w[1] == '#') {
      // No black key lies above E or B, so these sharps are refused rather than read as F or C.
      if (w[0] == 'E' || w[0] == 'B') return 0;
      ++semitone;
    } else if (w[1] != '-') {
      return 0;
    }
    if (w[2] < '0' || w[2] > '7') return 0;
    // C-0 gives 1, C-4 gives 4 * 12 + 0 + 1 = 49 and B-7 gives 7 * 12 + 11 + 1 = 96. The + 1 keeps
    // 0 free for "not a note".
    return (w[2] - '0') * 12 + semitone + 1;
  }

  // Gives -1 for a character that is not a hex digit, which parse_row() tests before it uses the
  // value.
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Row parse_row(const std::string& token) const {
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs one step past the end so that the last part is stored too; parts[0] therefore exists
    // even without a '/'. "C-4/@bell/v32" gives "C-4", "@bell" and "v32".
    for (size_t i = 0; i <= token.size(); ++i) {
      if (i == token.size() || token[i] == '/') {
        parts.push_back(token.substr(start, i - start));
        start = i + 1;
      }
    }
    Row row;
    const std::string& head = parts[0];
    // A rest leaves the cell empty, but its suffixes are still read below: "./x037" is an effect
    // without a note.
    if (head == "." || head == "...") {
    } else if (head == "off" || head == "===") {
      row.cell.note = kNoteOff;
    } else if (int note = parse_note(head)) {
      row.cell.note = static_cast<uint8_t>(note);
      row.pitched = true;
      // Looks ahead for an /@ part, since the suffixes are decoded only after the head. Without
      // this a note could reach the module with instrument 0.
      if (!default_instrument_) {
        bool named = false;
        for (size_t i = 1; i < parts.size(); ++i) named |= !parts[i].empty() && parts[i][0] == '@';
        if (!named) fail("the note '" + head + "' has no instrument (give the track one, or add /@name)");
      }
      row.cell.instrument = default_instrument_;
    } else if (instrument_names_.count(head)) {
      // The drum style of writing: the instrument's name alone is a hit at C-4. It needs no
      // default instrument, and pitched stays false.
      row.cell.note = kNoteC4;
      row.cell.instrument = instrument_index(head);
    } else {
      fail("'" + head + "' is not a note, 'off', '.' or an instrument");
    }
    for (size_t i = 1; i < parts.size(); ++i) {
      const std::string& p = parts[i];
      if (p.size() >= 2 && p[0] == '@') {
        // Comes after the head, so it overrides the track's default instrument.
        row.cell.instrument = instrument_index(p.substr(1));
      } else if (p.size() >= 2 && p[0] == 'v') {
        // v0 becomes 0x10 and v64 becomes 0x50, so a written volume is never 0, the value that
        // build() takes as "none written".
        row.cell.volume = static_cast<uint8_t>(0x10 + number(p.substr(1), 0, 64, "a volume"));
      } else if (p.size() == 4 && p[0] == 'x' && hex(p[2]) >= 0 && hex(p[3]) >= 0 &&
                 std::isalnum(static_cast<unsigned char>(p[1]))) {
        char e = static_cast<char>(std::toupper(static_cast<unsigned char>(p[1])));
        // The effect is one base-36 digit, in either case: "x037" is effect 0 with parameter 0x37,
        // and "xk05" is effect 20 with parameter 5.
        row.cell.effect = static_cast<uint8_t>(e <= '9' ? e - '0' : e - 'A' + 10);
        row.cell.param = static_cast<uint8_t>(hex(p[2]) * 16 + hex(p[3]));
      } else {
        fail("'" + p + "' in '" + token + "' is not /@instrument, /vNN or /xEPP");
      }
    }
    return row;
  }

  // Splits "word*N" into the word and N (1 when there is no count).
  std::pair<std::string, int> repeat(const std::string& token) const {
    // A leading '*' is not a count: the word comes back whole and parse_row() refuses it. Suffixes
    // belong to the repeated word, so "C-4/v32*4" is four rows at volume 32.
    auto star = token.rfind('*');
    if (star == std::string::npos || star == 0) return {token, 1};
    return {token.substr(0, star), number(token.substr(star + 1), 1, 256, "a repeat count")};
  }

  void continue_block(const std::vector<std::string>& words) {
    if (block_ == Block::Track) {
      track_words(words);
    } else if (block_ == Block::Pattern) {
      pattern_line(words);
    } else {
      fail("an indented line belongs to a track or a pattern");
    }
  }

  // Parentheses may touch their neighbours: "(./x037)*3" is "(", "./x037", ")*3".
  static std::vector<std::string> separate_groups(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (std::string w : words) {
      while (w.size() > 1 && w[0] == '(') {
        out.push_back("(");
        w.erase(0, 1);
      }
      // The word is cut at its first ')' only, and what follows stays in one piece so that ")*3"
      // keeps its count. Two closings in a row therefore need a space between them: track_words()
      // refuses "))".
      auto close = w.find(')');
      if (close != std::string::npos && close > 0) {
        out.push_back(w.substr(0, close));
        w.erase(0, close);
      }
      out.push_back(w);
    }
    return out;
  }

  void track_words(const std::vector<std::string>& line_words) {
    Track& track = tracks_[current_track_];
    for (const std::string& word : separate_groups(line_words)) {
      // Bar lines are for the reader and take up no row.
      if (word == "|") continue;
      if (word == "(") {
        // Remembers the row where the group begins. The stack allows nested groups and outlives
        // the line, so a group may close on a later one.
        groups_.push_back(track.rows.size());
        group_lines_.push_back(line_no_);
        continue;
      }
      if (word[0] == ')') {
        if (groups_.empty()) fail("')' without '('");
        int count = word == ")" ? 1 : repeat(word).second;
        if (word != ")" && repeat(word).first != ")") fail("'" + word + "' is not ')' or ')*N'");
        size_t from = groups_.back();
        groups_.pop_back();
        group_lines_.pop_back();
        // Copied out first, because inserting a vector's own range into itself is not allowed. The
        // loop starts at 1 since the first pass is already in place: 4 rows with ")*3" get two
        // more copies and make 12.
        std::vector<Row> body(track.rows.begin() + static_cast<long>(from), track.rows.end());
        for (int i = 1; i < count; ++i) track.rows.insert(track.rows.end(), body.begin(), body.end());
      } else {
        auto [body, count] = repeat(word);
        Row row = parse_row(body);
        track.rows.insert(track.rows.end(), static_cast<size_t>(count), row);
      }
      // The same limit as for a pattern's rows; build() needs the track to divide the pattern, so
      // a longer one could never be used.
      if (track.rows.size() > 256) fail("a track has at most 256 rows");
    }
  }

  // "CHANNEL TRACK [+N|-N] [>N] [@instrument] [vNN]": an echo of the melody
  // is "10 melody >3 @bell v20", three rows late, on the bell, quieter.
  void pattern_line(const std::vector<std::string>& w) {
    if (w.size() < 2) fail("a pattern line is: CHANNEL TRACK [+N] [>N] [@instrument] [vNN]");
    TrackUse use;
    // Only the outer limit is checked here. The module's own number of channels may be set further
    // down, so build() checks against that.
    use.channel = number(w[0], 1, 32, "the channel");
    use.track = w[1];
    use.line = line_no_;
    for (size_t i = 2; i < w.size(); ++i) {
      const std::string& m = w[i];
      if (m[0] == '+' || m[0] == '-') {
        // A minus sign stays with the number. 95 semitones is the whole way from note 1 to note
        // 96.
        use.transpose = number(m[0] == '+' ? m.substr(1) : m, -95, 95, "a transposition");
      } else if (m[0] == '>' && m.size() > 1) {
        use.delay = number(m.substr(1), 0, 255, "a delay");
      } else if (m[0] == '@' && m.size() > 1) {
        use.instrument = instrument_index(m.substr(1));
      } else if (m[0] == 'v' && m.size() > 1) {
        use.volume = static_cast<uint8_t>(0x10 + number(m.substr(1), 0, 64, "a volume"));
      } else {
        fail("'" + m + "' is not +N, -N, >N, @instrument or vNN");
      }
    }
    // A pattern block is opened right after its definition is pushed, and the next statement
    // closes it, so the last definition is the open one.
    PatternDef& p = patterns_.back();
    for (const TrackUse& c : p.channels)
      if (c.channel == use.channel) fail("channel " + w[0] + " is given twice in pattern '" + p.name + "'");
    p.channels.push_back(use);
  }

  // Runs once the whole text is read. It sets line_no_ back to the line at issue before its
  // checks, so that fail() names that line and not the last one.
  XmModule build() {
    if (!groups_.empty()) {
      // Points at the innermost group still open.
      line_no_ = group_lines_.back();
      fail("'(' is never closed");
    }
    std::map<std::string, uint8_t> index;
    for (PatternDef& def : patterns_) {
      XmPattern p;
      p.rows = def.rows;
      // Cells lie row by row, with the channels side by side. Channels the pattern doesn't mention
      // stay empty.
      p.cells.assign(static_cast<size_t>(def.rows * module_.channels), XmCell{});
      for (const TrackUse& use : def.channels) {
        line_no_ = use.line;
        const std::string& name = use.track;
        if (use.channel > module_.channels)
          fail("channel " + std::to_string(use.channel) + " is beyond the " + std::to_string(module_.channels) +
               " channels");
        auto it = tracks_.find(name);
        if (it == tracks_.end()) fail("no track named '" + name + "'");
        const std::vector<Row>& rows = it->second.rows;
        // The track must repeat a whole number of times: 16 rows fill 64 four times, but 48 leave
        // 16 over. The test for an empty track comes first because it guards the division.
        if (rows.empty() || def.rows % static_cast<int>(rows.size()) != 0)
          fail("track '" + name + "' has " + std::to_string(rows.size()) + " rows, which do not fill the " +
               std::to_string(def.rows) + " rows of pattern '" + def.name + "'");
        for (int r = 0; r < def.rows; ++r) {
          // In C++ the remainder of a negative number is negative, hence the added rows and second
          // %. With 64 rows and a delay of 3, row 0 takes (-3 + 64) % 64 = 61, which in a 16-row
          // track is its row 13.
          int from = ((r - use.delay) % def.rows + def.rows) % def.rows;
          Row row = rows[static_cast<size_t>(from) % rows.size()];
          if (row.pitched) {
            int note = row.cell.note + use.transpose;
            if (note < 1 || note > 96) fail("track '" + name + "' transposed goes beyond C-0 to B-7");
            row.cell.note = static_cast<uint8_t>(note);
          }
          // Rests and note offs keep what they have, so an effect on a row of its own gains no
          // instrument or volume.
          if (row.cell.note && row.cell.note != kNoteOff) {
            // The pattern's instrument wins even over a note's own /@name, whereas its volume
            // gives way to a written /vNN.
            if (use.instrument) row.cell.instrument = use.instrument;
            if (use.volume && !row.cell.volume) row.cell.volume = use.volume;
          }
          p.cells[static_cast<size_t>(r * module_.channels + use.channel - 1)] = row.cell;
        }
      }
      index[def.name] = static_cast<uint8_t>(module_.patterns.size());
      module_.patterns.push_back(std::move(p));
    }
    for (const auto& [name, line] : order_) {
      line_no_ = line;
      auto it = index.find(name);
      if (it == index.end()) fail("no pattern named '" + name + "'");
      module_.order.push_back(it->second);
    }
    // The checks on the order as a whole belong to no single line, so they report the last line of
    // the text.
    line_no_ = static_cast<int>(lines_.size());
    if (module_.order.empty()) fail("the tune has no order");
    if (module_.order.size() > 256) fail("the order has more than 256 entries");
    // The order is known to have an entry here, so the default restart of 0 passes.
    if (restart_ >= static_cast<int>(module_.order.size())) {
      line_no_ = restart_line_;
      fail("the restart position is beyond the order");
    }
    module_.restart = restart_;
    return std::move(module_);
  }

  std::string source_;
  std::vector<std::string> lines_;
  int line_no_ = 0;
  Block block_ = Block::None;
  XmModule module_;
  std::map<std::string, uint8_t> instrument_names_;
  std::map<std::string, Track> tracks_;
  std::string current_track_;
  // Instrument for notes of the open track that name none; 0 if the track gave none.
  uint8_t default_instrument_ = 0;
  std::vector<size_t> groups_;
  // Pushed and popped together with groups_: the line of each open '('.
  std::vector<int> group_lines_;
  std::vector<PatternDef> patterns_;
  std::map<std::string, size_t> pattern_index_;
  std::vector<std::pair<std::string, int>> order_;
  int restart_ = 0;
  int restart_line_ = 0;
};

}  // namespace

XmModule parse_tune(const std::string& text, const std::string& source) { return Parser(text, source).parse(); }

}  // namespace vemo::music
