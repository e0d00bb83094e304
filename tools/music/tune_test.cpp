// The tune notation: what a line of text becomes in the module.
#include "music/tune.h"

#include <gtest/gtest.h>

namespace vemo::music {
namespace {

const char* kHeader =
    "title \"t\"\n"
    "channels 4\n"
    "instrument kick kick\n"
    "instrument lead chip-arp volume 40 pan 64\n";

XmModule tune(const std::string& body) { return parse_tune(std::string(kHeader) + body, "t.tune"); }

// The channel counts from 1, as in the notation, while pattern and row count from 0. Cells lie row
// by row: with 4 channels, row 2 of channel 3 is index 2 * 4 + 3 - 1 = 10.
XmCell cell(const XmModule& m, int pattern, int row, int channel) {
  return m.patterns[static_cast<size_t>(pattern)].cells[static_cast<size_t>(row * m.channels + channel - 1)];
}

TEST(Tune, RowsBecomeCells) {
  // The bar line takes no row, so the eight tokens before it are rows 0 to 7 and D-4/v32 is row 8.
  // Twelve tokens fill the 12 rows exactly, which keeps repetition out of this test.
  XmModule m = tune(
      "track t lead\n"
      "  C-4 C#4 B-7 off === . ... kick | D-4/v32 ./xA04 E-4/@kick/x047 kick/v10\n"
      "pattern p 12\n"
      "  2 t\n"
      "order p\n");
  struct Case {
    int row;
    // The values stand in the order note, instrument, volume, effect, parameter.
    XmCell want;
    const char* rule;
  } cases[] = {
      {0, {49, 2, 0, 0, 0}, "C-4 is XM note 49, with the track's instrument"},
      {1, {50, 2, 0, 0, 0}, "a sharp is a semitone up"},
      {2, {96, 2, 0, 0, 0}, "B-7 is the highest note"},
      {3, {kNoteOff, 0, 0, 0, 0}, "off is a key off, without instrument"},
      {4, {kNoteOff, 0, 0, 0, 0}, "=== is a key off too"},
      {5, {}, ". is an empty row"},
      {6, {}, "... is an empty row too"},
      {7, {49, 1, 0, 0, 0}, "an instrument's name plays it on C-4"},
      {8, {51, 2, 0x10 + 32, 0, 0}, "/v32 sets the volume column, decimal"},
      {9, {0, 0, 0, 0xA, 0x04}, "/xA04 is effect A with parameter 04, no note"},
      {10, {53, 1, 0, 0, 0x47}, "/@kick overrides the instrument; /x047 is an arpeggio"},
      {11, {49, 1, 0x10 + 10, 0, 0}, "a drum with a volume"},
  };
  // This has to stop the test, because cell() indexes the pattern list without looking at its
  // size.
  ASSERT_EQ(m.patterns.size(), 1u);
  for (const Case& c : cases) {
    XmCell got = cell(m, 0, c.row, 2);
    EXPECT_EQ(got.note, c.want.note) << c.rule;
    EXPECT_EQ(got.instrument, c.want.instrument) << c.rule;
    EXPECT_EQ(got.volume, c.want.volume) << c.rule;
    EXPECT_EQ(got.effect, c.want.effect) << c.rule;
    EXPECT_EQ(got.param, c.want.param) << c.rule;
    EXPECT_TRUE(cell(m, 0, c.row, 1).empty()) << "channels without a track stay empty";
  }
  // Cells number instruments from 1 and keep 0 for none, but the list starts at 0: lead is 2 in a
  // cell and instruments[1] here.
  EXPECT_EQ(m.instruments[1].sample.volume, 40);
  EXPECT_EQ(m.instruments[1].sample.panning, 64);
  EXPECT_EQ(m.instruments[1].name, "lead");
}

TEST(Tune, RepeatsGroupsTranspositionAndFilling) {
  // Track a has 8 rows: the group is C-4 and two effect rows, played twice, then two kicks. It
  // runs twice to fill the 16 rows. Track d needs no default instrument, since its only sound
  // names its own.
  XmModule m = tune(
      "track a lead\n"
      "  ( C-4 ./x037*2 )*2 kick*2\n"   // 8 rows
      "track d\n"
      "  kick .\n"
      "pattern p 16\n"
      "  1 a +12\n"
      "  4 d\n"
      "order p p\n"
      "restart 1\n");
  // With +12, C-4 goes from 49 to 61, while the kicks stay on 49.
  const int want_notes[16] = {61, 0, 0, 61, 0, 0, 49, 49, 61, 0, 0, 61, 0, 0, 49, 49};
  for (int r = 0; r < 16; ++r) {
    EXPECT_EQ(cell(m, 0, r, 1).note, want_notes[r]) << "row " << r << ": groups repeat, notes transpose, drums do not";
    EXPECT_EQ(cell(m, 0, r, 4).note, r % 2 ? 0 : 49) << "row " << r << ": a short track repeats to fill";
  }
  EXPECT_EQ(cell(m, 0, 1, 1).effect, 0);
  EXPECT_EQ(cell(m, 0, 1, 1).param, 0x37) << "a repeated token keeps its effect";
  // The order holds pattern indexes, so p, the first pattern, appears as 0 twice. Two entries are
  // needed for restart 1 to be valid.
  EXPECT_EQ(m.order, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(m.restart, 1);
}

TEST(Tune, AnEchoIsTheTrackLaterOnAnotherInstrumentAndQuieter) {
  XmModule m = tune(
      "track a lead\n"
      "  C-4 D-4/v50 off . . E-4\n"
      "pattern p 6\n"
      "  1 a\n"
      "  2 a >2 @kick v20\n"
      "order p\n");
  for (int r = 0; r < 6; ++r) {
    // Adding 4 modulo 6 steps back two rows without going negative: wet row 2 is compared with dry
    // row 0, and wet row 1 with dry row 5, the E-4 that wraps round.
    XmCell dry = cell(m, 0, (r + 4) % 6, 1), wet = cell(m, 0, r, 2);
    EXPECT_EQ(wet.note, dry.note) << "row " << r << ": two rows later, the last coming round to the start";
    if (dry.note && dry.note != kNoteOff) {
      EXPECT_EQ(wet.instrument, 1) << "row " << r << ": every note on the other instrument";
      // Only D-4/v50 has its own volume, so wet row 3 keeps 0x10 + 50 and the other notes get 0x10
      // + 20. The 0x10 offset lets 0 mean that no volume is set.
      EXPECT_EQ(wet.volume, dry.volume ? dry.volume : 0x10 + 20) << "row " << r << ": a volume of its own stays";
    } else {
      EXPECT_EQ(wet.instrument, 0) << "row " << r << ": a key off or an empty row stays as it is";
      EXPECT_EQ(wet.volume, 0) << "row " << r;
    }
  }
}

TEST(Tune, CommentsAndSharpsAreToldApart) {
  // The sharp sits inside a word, while each comment sign here begins a line or follows a blank.
  // F#4 lies six semitones above C-4: 49 + 6 = 55.
  XmModule m = tune(
      "# a comment line\n"
      "track a lead   # a comment after words\n"
      "  F#4 # the rest of the line\n"
      "pattern p 1\n"
      "  1 a\n"
      "order p\n");
  EXPECT_EQ(cell(m, 0, 0, 1).note, 55);
}

TEST(Tune, MistakesNameTheirLine) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"track a lead\n  C-9\n", "t.tune:6: 'C-9' is not a note"},
      {"track a lead\n  H-4\n", "t.tune:6: 'H-4' is not a note"},
      {"track a lead\n  E#4\n", "t.tune:6: 'E#4' is not a note"},
      {"track a\n  C-4\n", "t.tune:6: the note 'C-4' has no instrument"},
      {"track a lead\n  C-4/v65\n", "t.tune:6: a volume must be 0 to 64"},
      {"track a lead\n  C-4/q1\n", "t.tune:6: 'q1' in 'C-4/q1' is not"},
      {"track a lead\n  ( C-4\n", "t.tune:6: '(' is never closed"},
      {"track a lead\n  C-4 )\n", "t.tune:6: ')' without '('"},
      {"track a bass\n", "t.tune:5: no instrument named 'bass'"},
      {"instrument x theremin\n", "t.tune:5: no patch named 'theremin'"},
      {"instrument kick kick\n", "t.tune:5: a second instrument named 'kick'"},
      {"tempo 5\n", "t.tune:5: unknown word 'tempo'"},
      {"  C-4\n", "t.tune:5: an indented line belongs to a track or a pattern"},
      {"track a lead\n  C-4 . .\npattern p 4\n  1 a\norder p\n", "t.tune:8: track 'a' has 3 rows, which do not fill"},
      {"track a lead\n  B-7\npattern p 1\n  1 a +1\norder p\n", "t.tune:8: track 'a' transposed goes beyond"},
      {"pattern p 1\n  5 a\norder p\n", "t.tune:6: channel 5 is beyond the 4 channels"},
      {"pattern p 1\n  1 a *2\norder p\n", "t.tune:6: '*2' is not +N, -N, >N, @instrument or vNN"},
      {"pattern p 1\n  1 a @nobody\norder p\n", "t.tune:6: no instrument named 'nobody'"},
      {"pattern p 1\n  1 nothing\norder p\n", "t.tune:6: no track named 'nothing'"},
      {"track a lead\n  C-4\npattern p 1\n  1 a\norder q\n", "t.tune:9: no pattern named 'q'"},
      {"track a lead\n  C-4\npattern p 1\n  1 a\n", "has no order"},
      {"track a lead\n  C-4\npattern p 1\n  1 a\norder p\nrestart 1\n", "t.tune:10: the restart position is beyond"},
      {"speed 0\n", "t.tune:5: the speed must be 1 to 31"},
      {"channels 5\n", "t.tune:5: the number of channels must be even"},
  };
  for (const Case& c : cases) {
    try {
      tune(c.body);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "accepted: " << c.body;
    } catch (const TuneError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << "\nwanted: " << c.message;
    }
  }
}

}  // namespace
}  // namespace vemo::music
