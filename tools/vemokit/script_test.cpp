// Page scripts: the text becomes code page 437 lines ended by CR LF with
// the end marker after a closed page, and every problem is reported on the
// line it is on.
#include "script.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vemo::kit {
namespace {

// Copies by iterator pair, so a zero byte would not cut the string short, and a failed comparison
// prints the script as text.
std::string bytes_of(const BuiltScript& s) { return std::string(s.bytes.begin(), s.bytes.end()); }

// Each text here must build without a single problem, warnings included, so a case that is meant
// to warn belongs in one of the tables below.
TEST(BuildScript, WritesCodePage437LinesAndTheEndMarker) {
  struct Case {
    const char* rule;
    std::string text;
    std::string built;
  };
  // The end marker must find its page closed. The cases reach that in different ways: a break
  // added by the builder, a break or an action line already last in the text, and eight lines that
  // fill the page. Only the first adds a line of its own before the marker.
  const Case cases[] = {
      {"an open last page is closed before the end marker", "Hello\nWorld\n",
       "Hello\r\nWorld\r\n****\r\n\xAB\xAB\xAB\xAB\r\n"},
      {"CR LF in the text is kept as one line end", "Hello\r\nWorld",
       "Hello\r\nWorld\r\n****\r\n\xAB\xAB\xAB\xAB\r\n"},
      {"a closed last page needs no second page break", "Hi\n****\n", "Hi\r\n****\r\n\xAB\xAB\xAB\xAB\r\n"},
      {"a last line that is an action needs none either", "Hi\n****\n3333\n",
       "Hi\r\n****\r\n3333\r\n\xAB\xAB\xAB\xAB\r\n"},
      {"a full page of eight lines is closed by itself", "1\n2\n3\n4\n5\n6\n7\n8\n",
       "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n\xAB\xAB\xAB\xAB\r\n"},
      {"letters outside ASCII become their code page 437 bytes", "V\xC3\xA4r\xC3\xB6\xC3\xA9\n\xE2\x96\x88\xCE\xB1\n",
       "V\x84r\x94\x82\r\n\xDB\xE0\r\n****\r\n\xAB\xAB\xAB\xAB\r\n"},
      {"empty lines inside a page stay; blank lines at the end go", "A\n\nB\n\n\n",
       "A\r\n\r\nB\r\n****\r\n\xAB\xAB\xAB\xAB\r\n"},
      {"an end marker in the text is the end", "A\n****\n\xC2\xBD\xC2\xBD\xC2\xBD\xC2\xBD\n",
       "A\r\n****\r\n\xAB\xAB\xAB\xAB\r\n"},
      {"an empty text is only the end marker", "", "\xAB\xAB\xAB\xAB\r\n"},
  };
  for (const auto& c : cases) {
    BuiltScript s = build_script(c.text);
    EXPECT_TRUE(s.problems.empty()) << c.rule << ": " << (s.problems.empty() ? "" : s.problems[0].message());
    EXPECT_EQ(bytes_of(s), c.built) << c.rule;
    // Builder and checker are held to the same rules here: what one writes, the other accepts
    // without even a warning. A rule changed in build_script alone shows up on this line.
    EXPECT_TRUE(check_built_script(s.bytes).empty()) << c.rule;
  }
}

TEST(BuildScript, ReportsProblemsWithTheirLineNumbers) {
  // Overflow is allowed here, unlike in the constant of the same name in the wrapping test, so
  // these cases can only report the width of a line.
  const ScriptOptions as_written{.wrap = false, .overflow_new_page = true};
  struct Case {
    const char* rule;
    std::string text;
    int line;
    bool error;
    // A part of the message, searched for anywhere in it, so the wording around it may change
    // without breaking the case.
    const char* expected;
    // A case that leaves this out gets the defaults: wrapping on, and a page of more than eight
    // lines an error.
    ScriptOptions options = {};
  };
  const Case cases[] = {
      {"a character with no code page 437 form", "ok\nit\xE2\x80\x99s\n", 2, true, "U+2019 in column 3"},
      {"a tab has no glyph", "a\tb\n", 1, true, "control character U+0009"},
      {"kept as written, over 24 characters do not fit the page store", "ok\n1234567890123456789012345\n", 2, true,
       "25 characters", as_written},
      {"kept as written, over 13 characters do not fit across the screen", "12345678901234\n", 1, false,
       "only 13 fit", as_written},
      {"a ninth line runs off the bottom", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", 9, true, "runs off the bottom",
       ScriptOptions{.wrap = false}},
      {"a marker below the first line is text", "Hello\n1111\n", 2, false, "shown as text"},
      {"an end marker cuts its page", "a\nb\n\xC2\xBD\xC2\xBD\xC2\xBD\xC2\xBD\n", 3, false, "never shown"},
      {"lines after the end marker are lost", "a\n****\n\xC2\xBD\xC2\xBD\xC2\xBD\xC2\xBD\nlost\n", 4, false,
       "after the end marker"},
      {"text that is not UTF-8", "ok\n\xFF\xFE\n", 2, true, "not UTF-8"},
  };
  for (const auto& c : cases) {
    BuiltScript s = build_script(c.text, c.options);
    // Exactly one, so a single fault must not be told twice. The line of 25 characters is over
    // both 24 and 13 but gives only the error, and the two bad bytes FFh FEh give one problem.
    // ASSERT also ends the test before problems[0] is read from an empty list.
    ASSERT_EQ(s.problems.size(), 1u) << c.rule;
    EXPECT_EQ(s.problems[0].line, c.line) << c.rule;
    EXPECT_EQ(s.problems[0].error, c.error) << c.rule;
    EXPECT_NE(s.problems[0].message().find(c.expected), std::string::npos)
        << c.rule << ": " << s.problems[0].message();
    EXPECT_EQ(s.bytes.empty(), c.error) << c.rule << ": errors write nothing, warnings still build";
  }
}

// The wrapper: a text line longer than the 13 glyphs that fit across the
// screen (a 13-glyph line starts at x = 4, a 14-glyph one left of x = 0) is
// broken between words; what cannot be made to fit is an error naming its
// line and column, and nothing is written.
TEST(BuildScript, WrapsWordsToTheScreenAndRefusesWhatCannotFit) {
  // The tail for texts whose last page is still open: the added page break, then the end marker
  // with its own CR LF.
  const std::string end = "****\r\n\xAB\xAB\xAB\xAB\r\n";
  const ScriptOptions new_page{.wrap = true, .overflow_new_page = true};
  // With overflow_new_page off, the ninth line of the last case stays an error though nothing is
  // wrapped.
  const ScriptOptions as_written{.wrap = false, .overflow_new_page = false};
  struct Case {
    const char* rule;
    std::string text;
    std::string built;     // "" when refused
    const char* expected;  // the one problem, "" for none
    ScriptOptions options = {};
  };
  // The widths are chosen at the limit. "one two three" is 3+1+3+1+5 = 13 and stays whole. In the
  // marker case "Welcome to" is 10 wide and 1111 would make it 15, so 1111 moves down; with
  // "wonderlands" it would be 4+1+11 = 16, so it would be left alone on its line and be read as an
  // effect. Its column, 12, is counted in the text as written.
  const Case cases[] = {
      {"13 characters fit as they stand", "Thirteen char\n", "Thirteen char\r\n" + end, ""},
      {"14 characters break at the last space", "Fourteen chars\n", "Fourteen\r\nchars\r\n" + end, ""},
      {"a break fills each line to the 13th character", "one two three four five six seven\n",
       "one two three\r\nfour five six\r\nseven\r\n" + end, ""},
      {"spaces between words stay, those at a break go", "ab  cd      efghijklmn   \n",
       "ab  cd\r\nefghijklmn\r\n" + end, ""},
      {"an indent stays on the first line", "  Once upon a time\n", "  Once upon a\r\ntime\r\n" + end, ""},
      {"a 13-character word fits alone", "a Thirteenchars\n", "a\r\nThirteenchars\r\n" + end, ""},
      {"blank lines and page breaks stay as written", "one two three four\n\n****\nb\n",
       "one two three\r\nfour\r\n\r\n****\r\nb\r\n" + end, ""},
      {"letters outside ASCII are one column each", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4 \xC3\xB6\xC3\xB6\xC3\xB6\xC3\xB6 \xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC\n",
       "\x84\x84\x84\x84 \x94\x94\x94\x94\r\n\x81\x81\x81\x81\r\n" + end, ""},
      {"a byte-order mark at the start is dropped", "\xEF\xBB\xBFHello\n", "Hello\r\n" + end, ""},
      {"a byte-order mark elsewhere is a character without a glyph", "Hi\n\xEF\xBB\xBFHo\n", "",
       "line 2: character U+FEFF in column 1 has no code page 437 form"},
      {"a 14-character word cannot fit", "ok\nthe Fourteenchars.\n", "",
       "line 2: the word in column 5 has 14 characters: only 13 fit across the screen"},
      {"a long word's column counts characters", "\xC3\xA4 Gro\xC3\x9F""gro\xC3\x9F""gro\xC3\x9F""gro\xC3\x9F\n", "",
       "line 1: the word in column 3 has 16 characters: only 13 fit across the screen"},
      {"a word that would stand alone as a marker", "Welcome to 1111 wonderlands\n", "",
       "line 1: the word in column 12 would stand alone on a line"},
      {"a page that wraps past 8 lines runs off the bottom", "1\n2\n3\n4\n5\n6\nseven words and eight words\n",
       "", "line 7: the page from line 1 runs off the bottom of the screen"},
      {"or goes on to a new page where the author chose that",
       "1\n2\n3\n4\n5\n6\nseven words and eight words\n",
       "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\nseven words\r\nand eight\r\nwords\r\n" + end, "", new_page},
      {"eight lines fill a page without overflowing", "1\n2\n3\n4\n5\n6\n7\n8\n****\n",
       "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n****\r\n\xAB\xAB\xAB\xAB\r\n", ""},
      {"without wrapping a 14-character line is kept, with a warning", "Fourteen chars\n",
       "Fourteen chars\r\n" + end, "line 1: 14 characters: only 13 fit across the screen", as_written},
      {"without wrapping an overflowing page is an error too", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "",
       "line 9: the page from line 1 runs off the bottom", as_written},
  };
  for (const auto& c : cases) {
    BuiltScript s = build_script(c.text, c.options);
    const std::string told = s.problems.empty() ? "" : format_problem(s.problems[0]);
    // An empty expected text means no problem at all. This count is what catches an unwanted one,
    // because the prefix comparison below passes for an empty prefix whatever was told.
    EXPECT_EQ(s.problems.size(), *c.expected ? 1u : 0u) << c.rule << ": " << told;
    // Only the start is compared, but that start holds the line number, so the place and the kind
    // of problem are pinned together.
    EXPECT_EQ(told.substr(0, std::strlen(c.expected)), c.expected) << c.rule;
    EXPECT_EQ(bytes_of(s), c.built) << c.rule;
    // The other two option sets are left out: the line kept as written already carries a warning,
    // and the new-page case writes 6 + 3 = 9 lines with no page break between them.
    if (!c.built.empty() && c.options.wrap && !c.options.overflow_new_page) {
      EXPECT_TRUE(check_built_script(s.bytes).empty()) << c.rule;
    }
  }
}

TEST(BuildScript, TellsTheLineOfTheTextEachLineComesFrom) {
  // "seven words" is 11 wide and "and" would make it 15, "and eight" is 9 and "words" would make
  // it 15 again, hence three pieces. The blank sixth line is dropped and leaves no entry, and the
  // byte-order mark does not shift the numbers.
  BuiltScript s = build_script("\xEF\xBB\xBFTitle\n\nseven words and eight words\n****\nend\n\n");
  // Title, the empty line, three pieces of line 3, the page break, "end",
  // then the page break and the end marker added.
  EXPECT_EQ(s.text_lines, (std::vector<int>{1, 2, 3, 3, 3, 4, 5, 0, 0}));
}

TEST(BuildScript, RefusesWhatIsNotUtf8WithItsLineAndColumn) {
  struct Case {
    const char* rule;
    std::string text;
    // The whole message, compared for equality, so a change of its wording has to be made here
    // too.
    const char* expected;
  };
  // The column is one more than the characters decoded before the bad sequence: after two letters
  // of two bytes each, FFh is the fifth byte but stands in column 3.
  const Case cases[] = {
      {"a two-byte overlong slash", "ok\nab\xC0\xAF\n", "line 2: not UTF-8 text in column 3"},
      {"a three-byte overlong letter", "\xE0\x81\x81\n", "line 1: not UTF-8 text in column 1"},
      {"a four-byte overlong form", "x\xF0\x80\x80\x41\n", "line 1: not UTF-8 text in column 2"},
      {"a high surrogate", "\xC3\xA4\xED\xA0\x80\n", "line 1: not UTF-8 text in column 2"},
      {"a low surrogate", "\xED\xBF\xBF\n", "line 1: not UTF-8 text in column 1"},
      {"the first code point above U+10FFFF", "a\nb\n\xF4\x90\x80\x80\n", "line 3: not UTF-8 text in column 1"},
      {"a lead byte past F4", "\xF8\x88\x80\x80\x80\n", "line 1: not UTF-8 text in column 1"},
      {"a continuation byte alone", "abc\x80\n", "line 1: not UTF-8 text in column 4"},
      {"a sequence cut by the line end", "ab\xE2\x96\n", "line 1: not UTF-8 text in column 3"},
      {"a sequence cut by the end of the text", "ab\xF0\x9F\x98", "line 1: not UTF-8 text in column 3"},
      {"a column counts characters, not bytes", "\xC3\xA4\xC3\xB6\xFF\n", "line 1: not UTF-8 text in column 3"},
  };
  for (const auto& c : cases) {
    BuiltScript s = build_script(c.text);
    // One problem even where several bytes are bad, as in the five-byte sequence starting with
    // F8h: its remaining bytes are not reported again.
    ASSERT_EQ(s.problems.size(), 1u) << c.rule;
    EXPECT_EQ(format_problem(s.problems[0]), c.expected) << c.rule;
    EXPECT_TRUE(s.problems[0].error) << c.rule;
    EXPECT_TRUE(s.bytes.empty()) << c.rule;
  }
}

TEST(DecodeUtf8, TakesTheLargestAndSmallestFormOfEachLength) {
  struct Case {
    // Filled from a plain literal, which ends at the first zero byte, so U+0000 cannot be added to
    // this table in the same way.
    std::string bytes;
    char32_t code;
  };
  // The values sit on the edges where the length changes, 7Fh to 80h, 7FFh to 800h and FFFFh to
  // 10000h, on both sides of the surrogate gap, and on the last code point. An off-by-one in a
  // range check fails at one of them.
  const Case cases[] = {
      {"\x7F", 0x7F},         {"\xC2\x80", 0x80},         {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800}, {"\xED\x9F\xBF", 0xD7FF},  {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBF", 0xFFFF}, {"\xF0\x90\x80\x80", 0x10000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    // Reset for each case, since decode_utf8 moves it past the character; afterwards it must equal
    // the sequence's full length.
    size_t at = 0;
    char32_t code = 0;
    ASSERT_TRUE(decode_utf8(c.bytes, at, code)) << std::hex << static_cast<unsigned>(c.code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(at, c.bytes.size());
  }
}

TEST(BuildScript, RefusesAScriptTheShowCannotReadWhole) {
  std::string text;
  // Built, each line takes 12 + 2 = 14 bytes, so 2000 lines make 28000, over the 20480 allowed.
  // The text itself is 26000 bytes, well under kScriptTextLimit, so it is the size of the script
  // that is refused.
  for (int i = 0; i < 2000; ++i) text += "Twelve chars\n";
  BuiltScript s = build_script(text);
  ASSERT_FALSE(s.problems.empty());
  EXPECT_EQ(s.problems[0].line, 0) << "a problem of the whole file";
  EXPECT_TRUE(s.problems[0].error);
  EXPECT_NE(s.problems[0].message().find("20480"), std::string::npos) << s.problems[0].message();
  EXPECT_TRUE(s.bytes.empty());
}

TEST(CheckBuiltScript, FindsAMissingEndMarkerAndBrokenLineEnds) {
  struct Case {
    const char* rule;
    std::string file;
    const char* expected;
  };
  const Case cases[] = {
      {"no end marker", "Hello\r\n****\r\n", "no end marker"},
      {"a last line without CR LF", "Hello\r\n\xAB\xAB\xAB\xAB", "no CR LF"},
      {"a CR alone", "Hello\rX\r\n****\r\n\xAB\xAB\xAB\xAB\r\n", "CR without LF"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> f(c.file.begin(), c.file.end());
    auto problems = check_built_script(f);
    ASSERT_FALSE(problems.empty()) << c.rule;
    bool found = false;
    // Looks through all problems, as one broken file may have several: the second one also puts
    // its end marker right below an open page.
    for (const auto& p : problems) found |= p.message().find(c.expected) != std::string::npos;
    EXPECT_TRUE(found) << c.rule << ": " << format_problem(problems[0]);
  }
}

TEST(CheckBuiltScript, JudgesOnlyWhatTheShowReads) {
  // Six bytes a line: the loop stops after 3414 lines at 20484 bytes, so the end marker lies
  // wholly past the limit and the limit falls inside the last page break.
  std::string f;
  while (f.size() < kScriptCapacity) f += "****\r\n";
  f += "\xAB\xAB\xAB\xAB\r\n";
  auto problems = check_built_script(std::vector<uint8_t>(f.begin(), f.end()));
  // The page break cut at byte 20480 must not be reported as a line without CR LF; the end marker
  // out of reach is the only problem.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].message().find("first 20480 bytes"), std::string::npos);
}

TEST(UnicodeToCp437, MapsBothHalvesAndRefusesTheRest) {
  EXPECT_EQ(unicode_to_cp437(U'A'), 'A');
  EXPECT_EQ(unicode_to_cp437(U'\u00E4'), 0x84);
  // ABh is the byte of the end marker, which is why the texts above write that marker as four C2h
  // BDh pairs.
  EXPECT_EQ(unicode_to_cp437(U'\u00BD'), 0xAB);
  EXPECT_EQ(unicode_to_cp437(U'\u00A0'), 0xFF);
  // -1 lies outside the byte range, so it cannot be mistaken for a glyph, not even for FFh, which
  // is a valid result above.
  EXPECT_EQ(unicode_to_cp437(U'\u20AC'), -1) << "the euro sign is younger than the code page";
}

}  // namespace
}  // namespace vemo::kit
