// The XM writer, read back by libopenmpt: a reader we did not write.
#include "music/xm.h"

#include <gtest/gtest.h>

#include <libopenmpt/libopenmpt.hpp>
#include <sstream>
#include <stdexcept>

namespace vemo::music {
namespace {

std::unique_ptr<openmpt::module> open(const std::vector<uint8_t>& bytes) {
  std::ostringstream log;
  return std::make_unique<openmpt::module>(bytes, log);
}

// One period of a square wave, 32 samples high and 32 low, looped over its whole length. With
// relative_note left at 0, C-4 plays it at 8363 Hz, so the tone is about 8363 / 64 = 131 Hz.
XmInstrument square(const std::string& name) {
  XmInstrument in;
  in.name = name;
  in.sample.name = name;
  for (int i = 0; i < 64; ++i) in.sample.data.push_back(i < 32 ? 12000 : -12000);
  in.sample.loop = XmLoop::Forward;
  in.sample.loop_length = 64;
  return in;
}

// Two channels, two patterns of 16 rows, order 0 1 0.
XmModule small_module() {
  XmModule m;
  m.name = "test tune";
  m.channels = 2;
  m.speed = 3;
  m.bpm = 150;
  m.instruments = {square("one"), square("two")};
  for (int p = 0; p < 2; ++p) {
    XmPattern pat;
    pat.rows = 16;
    // 16 rows x 2 channels. A cell's index is row * 2 + channel, so index 31 is row 15, channel 1.
    pat.cells.resize(32);
    // Note 49 in the first pattern and 50 in the second, so that a mix-up of the two patterns
    // shows.
    pat.cells[0] = {static_cast<uint8_t>(kNoteC4 + p), 1, 0, 0, 0};
    pat.cells[5] = {kNoteOff, 0, 0, 0, 0};       // row 2, channel 1
    // Effect 0 is an arpeggio once its parameter is non-zero, so a writer that took effect 0 for
    // no effect would lose the 0x37.
    pat.cells[6] = {37, 2, 0x10 + 32, 0x0, 0x37};  // row 3, channel 0: C-3, arpeggio 37
    pat.cells[9] = {0, 0, 0, 0xA, 0x04};         // row 4, channel 1: effect only
    pat.cells[31] = {61, 2, 0x10 + 64, 0xC, 0x20};  // all five fields: stored unpacked
    m.patterns.push_back(pat);
  }
  // Pattern 0 plays twice, which makes the order length (3) differ from the pattern count (2).
  m.order = {0, 1, 0};
  return m;
}

TEST(XmWriter, LibopenmptReadsTheLayoutBack) {
  auto mod = open(write_xm(small_module()));
  EXPECT_EQ(mod->get_metadata("type"), "xm");
  EXPECT_EQ(mod->get_metadata("title"), "test tune");
  EXPECT_EQ(mod->get_num_channels(), 2);
  EXPECT_EQ(mod->get_num_patterns(), 2);
  EXPECT_EQ(mod->get_num_orders(), 3);
  EXPECT_EQ(mod->get_order_pattern(1), 1);
  EXPECT_EQ(mod->get_pattern_num_rows(1), 16);
  EXPECT_EQ(mod->get_instrument_names(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(mod->get_current_speed(), 3);
}

TEST(XmWriter, PackedCellsReadBackFieldByField) {
  auto mod = open(write_xm(small_module()));
  // Joins the five fields of a cell, each followed by a bar. The bars let a check below pin a
  // value to a whole field, or to neighbouring fields in their order.
  auto cell = [&](int pattern, int row, int channel) {
    std::string s;
    for (int c : {openmpt::module::command_note, openmpt::module::command_instrument,
                  openmpt::module::command_volume, openmpt::module::command_effect,
                  openmpt::module::command_parameter})
      s += mod->format_pattern_row_channel_command(pattern, row, channel, c) + "|";
    return s;
  };
  struct Case {
    int pattern, row, channel;
    const char* rule;
  } cases[] = {
      {0, 0, 0, "a note with its instrument"},
      {1, 0, 0, "the second pattern has its own note"},
      {0, 2, 1, "key off"},
      {0, 3, 0, "note, instrument, volume column and effect"},
      {0, 4, 1, "an effect alone"},
      {0, 15, 1, "a cell with all five fields"},
      {0, 1, 0, "an empty cell"},
  };
  // The checks below pick results by position in cases, so a new case belongs at the end of the
  // table.
  std::vector<std::string> seen;
  for (const Case& c : cases) seen.push_back(cell(c.pattern, c.row, c.channel));
  // Formatted by libopenmpt, which names notes an octave higher than
  // FastTracker 2 does (XM note 49, FT2's C-4, is its C-5) and shows the
  // volume column in hex.
  EXPECT_NE(seen[0].find("C-5"), std::string::npos) << cases[0].rule << ": " << seen[0];
  EXPECT_NE(seen[0].find("01"), std::string::npos) << cases[0].rule << ": " << seen[0];
  EXPECT_NE(seen[1].find("C#5"), std::string::npos) << cases[1].rule << ": " << seen[1];
  EXPECT_NE(seen[2].find("=="), std::string::npos) << cases[2].rule << ": " << seen[2];
  EXPECT_NE(seen[3].find("C-4"), std::string::npos) << cases[3].rule << ": " << seen[3];
  // Volume 32 is 20 in hex; the bars keep it from matching part of another field.
  EXPECT_NE(seen[3].find("|20|"), std::string::npos) << cases[3].rule << ": " << seen[3];
  EXPECT_NE(seen[3].find("37"), std::string::npos) << cases[3].rule << ": " << seen[3];
  EXPECT_NE(seen[4].find("04"), std::string::npos) << cases[4].rule << ": " << seen[4];
  // Natural notes are written with a hyphen, as in C-5, so none may appear here.
  EXPECT_EQ(seen[4].find('-'), std::string::npos) << cases[4].rule << ": no note in " << seen[4];
  EXPECT_NE(seen[5].find("C-6"), std::string::npos) << cases[5].rule << ": " << seen[5];
  // Volume 64 is 40 in hex. Matching three fields in a row also proves their order.
  EXPECT_NE(seen[5].find("|40|C|20|"), std::string::npos) << cases[5].rule << ": " << seen[5];
  // Compared with the empty cell beside it, which avoids spelling out how libopenmpt prints one.
  // The next check makes sure that the two are not alike merely because every cell prints the
  // same.
  EXPECT_EQ(seen[6], cell(0, 1, 1)) << cases[6].rule;
  EXPECT_NE(seen[6], seen[0]);
}

TEST(XmWriter, DurationFollowsRowsSpeedAndTempo) {
  // 3 orders x 16 rows x 3 ticks, a tick lasting 2.5 / 150 s: 2.4 seconds.
  auto mod = open(write_xm(small_module()));
  // None of the effects in the patterns (0, A and C) changes the speed or tempo. The tolerance is
  // shorter than one tick (about 0.017 s), so a single tick too many or too few fails.
  EXPECT_NEAR(mod->get_duration_seconds(), 2.4, 0.01);
}

TEST(XmWriter, SampleDataSurvivesTheDeltaCoding) {
  // A looped square plays as a square: render and look for both levels.
  auto mod = open(write_xm(small_module()));
  // 4410 stereo frames are 0.1 s. A row lasts 3 ticks, or 0.05 s, so this ends before row 3 starts
  // its own note and holds about 13 periods of the first one.
  std::vector<int16_t> out(2 * 4410);
  mod->read_interleaved_stereo(44100, 4410, out.data());
  // Both start at zero, so silence fails both checks.
  int16_t lo = 0, hi = 0;
  for (int16_t v : out) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // Far below the 12000 in the sample, which leaves room for the player's panning and mixing
  // levels.
  EXPECT_GT(hi, 1000);
  EXPECT_LT(lo, -1000);
}

TEST(XmWriter, RefusesWhatXmCannotHold) {
  struct Case {
    const char* rule;
    void (*spoil)(XmModule&);
  } cases[] = {
      {"an odd number of channels", [](XmModule& m) { m.channels = 3; }},
      {"more than 32 channels", [](XmModule& m) { m.channels = 34; }},
      {"an empty order", [](XmModule& m) { m.order.clear(); }},
      {"an order naming a missing pattern", [](XmModule& m) { m.order.push_back(7); }},
      {"a restart beyond the order", [](XmModule& m) { m.restart = 3; }},
      {"cells that do not match the rows", [](XmModule& m) { m.patterns[0].rows = 17; }},
      {"a loop past the end of the sample", [](XmModule& m) { m.instruments[0].sample.loop_start = 10; }},
      {"thirteen envelope points",
       [](XmModule& m) { m.instruments[0].volume_envelope.points.assign(13, {0, 64}); }},
  };
  for (const Case& c : cases) {
    // A fresh module for each case, so that no change carries over to the next. The values sit
    // just past a limit where they can: restart 3 with orders 0 to 2, 17 rows needing 34 cells
    // where there are 32, a loop ending at 10 + 64 = 74 in 64 samples.
    XmModule m = small_module();
    c.spoil(m);
    EXPECT_THROW(write_xm(m), std::invalid_argument) << c.rule;
  }
}

}  // namespace
}  // namespace vemo::music
