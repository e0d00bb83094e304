// The command line of vemo-play.
#include "platform/host/options.h"
#include "platform/host/show_parts.h"

#include <gtest/gtest.h>

namespace vemo::platform {
namespace {

// The argv pointers point into args, which is taken by value and so outlives the call. The name in
// front fills argv[0], which the parser skips, and no null pointer closes the array because the
// parser goes by argc.
ParseResult parse(std::vector<std::string> args, HostOptions* o, std::string* error) {
  std::vector<const char*> argv{"vemo-play"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_host_options(static_cast<int>(argv.size()), argv.data(), o, error);
}

// Each case names the rule it stands for and looks only at the fields that rule touches. The
// checks are lambdas that capture nothing, which lets them be kept as plain function pointers.
TEST(HostOptions, Accepted) {
  struct Case {
    const char* rule;
    std::vector<std::string> args;
    void (*check)(const HostOptions&);
  };
  const Case cases[] = {
      {"defaults: no show directory named, vintage speed, vemo.exe", {},
       [](const HostOptions& o) {
         EXPECT_EQ(o.show_dir, "");
         EXPECT_FALSE(o.headless);
         // The clock itself is not checked here: with none asked for, this flag is what counts.
         EXPECT_FALSE(o.clock_given);
         EXPECT_EQ(o.speed, kSpeedVintage);
         EXPECT_TRUE(o.program.empty());
       }},
      {"-C DIR", {"-C", "show"}, [](const HostOptions& o) { EXPECT_EQ(o.show_dir, "show"); }},
      {"-CDIR", {"-Cshow"}, [](const HostOptions& o) { EXPECT_EQ(o.show_dir, "show"); }},
      {"the real clock", {"--clock", "real"},
       [](const HostOptions& o) {
         EXPECT_TRUE(o.clock_given);
         EXPECT_EQ(o.clock, Clock::Real);
       }},
      {"--opt=value", {"--clock=virtual", "--speed=250"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.clock, Clock::Virtual);
         // 250 is neither of the two named speeds, so this goes through the numeric branch of
         // parse_speed.
         EXPECT_EQ(o.speed, 250);
       }},
      {"vintage speed", {"--speed", "vintage"}, [](const HostOptions& o) { EXPECT_EQ(o.speed, kSpeedVintage); }},
      {"native speed", {"--speed", "native"}, [](const HostOptions& o) { EXPECT_EQ(o.speed, kSpeedNative); }},
      {"window and recording", {"--scale", "2", "--fullscreen", "--square-pixels", "--record", "a.mp4", "--record-scale", "4"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.window.scale, 2);
         EXPECT_TRUE(o.window.fullscreen);
         EXPECT_TRUE(o.window.square_pixels);
         EXPECT_EQ(o.record, "a.mp4");
         // Differs from 0, the value that leaves the scale to the file's format.
         EXPECT_EQ(o.record_scale, 4);
       }},
      {"snapshots at sorted, unique ticks", {"--snapshot", "d", "--at", "70,1,70"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.snapshot_dir, "d");
         // Given as 70,1,70: the set puts them in order and drops the repeat.
         EXPECT_EQ(o.snapshot_ticks, (std::set<uint64_t>{1, 70}));
       }},
      {"snapshots at times: the tick under way then", {"--snapshot", "d", "--at", "12.5s,1:02,0s,1:00:00.5,3"},
       [](const HostOptions& o) {
         // 12.5 x 70.0863 = 876.08; 62 x 70.0863 = 4345.35; 3600.5 x 70.0863 = 252345.7
         EXPECT_EQ(o.snapshot_ticks, (std::set<uint64_t>{1, 3, 877, 4346, 252346}));
       }},
      {"everything after -- is the program, options included", {"--headless", "--", "prog", "--headless", "-C"},
       [](const HostOptions& o) {
         EXPECT_TRUE(o.headless);
         // The -C here has no directory and would be refused before the "--"; behind it nothing is
         // interpreted.
         EXPECT_EQ(o.program, (std::vector<std::string>{"prog", "--headless", "-C"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // New for each case, since the parser writes only what the command line names: a value left
    // from the case before would otherwise show through.
    HostOptions o;
    std::string error;
    // An assertion that ends the test, as the fields of a refused command line are not worth
    // checking; the parser's own reason is printed with it.
    ASSERT_EQ(parse(c.args, &o, &error), ParseResult::Run) << error;
    c.check(o);
  }
}

// Besides the refusal itself, every case must give a reason.
TEST(HostOptions, Refused) {
  struct Case {
    const char* rule;
    std::vector<std::string> args;
  };
  // The bad moments come with "--snapshot d" on purpose. Alone, --at is refused for want of its
  // partner, and a moment wrongly let through would go unnoticed. With the partner there, "1:60"
  // can fail only on its 60 seconds, and "1.5:02" only on the fraction before the colon.
  const Case cases[] = {
      {"unknown option", {"--fullscreen-please"}},
      {"a stray word", {"show"}},
      {"-C without a directory", {"-C"}},
      {"-C with an empty directory", {"-C", ""}},
      {"a clock that does not exist", {"--clock", "fast"}},
      {"speed zero", {"--speed", "0"}},
      {"negative speed", {"--speed", "-5"}},
      {"speed with junk", {"--speed", "12x"}},
      {"scale zero", {"--scale", "0"}},
      {"scale not a number", {"--scale", "big"}},
      {"record without a file", {"--record"}},
      {"tick zero: ticks count from 1", {"--snapshot", "d", "--at", "0"}},
      {"an empty tick", {"--snapshot", "d", "--at", "1,,2"}},
      {"a trailing comma", {"--snapshot", "d", "--at", "1,"}},
      {"seconds of 60 after a colon", {"--snapshot", "d", "--at", "1:60"}},
      {"a fraction of minutes", {"--snapshot", "d", "--at", "1.5:02"}},
      {"minutes with an s", {"--snapshot", "d", "--at", "1:02s"}},
      {"a time with no seconds", {"--snapshot", "d", "--at", "1:"}},
      {"two points", {"--snapshot", "d", "--at", "1.2.3s"}},
      {"a unit other than seconds", {"--snapshot", "d", "--at", "12ms"}},
      {"a negative time", {"--snapshot", "d", "--at", "-1s"}},
      {"--at without --snapshot", {"--at", "5"}},
      {"--snapshot without --at", {"--snapshot", "d"}},
      {"-- without a program", {"--"}},
      {"--frame-log without a file", {"--frame-log"}},
      {"a switch given a value", {"--headless=1"}},
      {"a part that is none", {"--from", "middle"}},
      {"page zero: pages count from 1", {"--from", "page:0"}},
      {"an effect the show does not have", {"--from", "effect:plasma"}},
      {"an animation the show does not have", {"--from", "animation:999"}},
      {"a play that is not a number", {"--from", "animation:347:x"}},
      {"tick zero", {"--from", "tick:0"}},
      {"a time with junk", {"--from", "1:2x"}},
      {"seconds without their s", {"--from", "83.5"}},
      {"a recording from a part", {"--from", "page:2", "--record", "a.mp4"}},
      {"a loop into a frame log", {"--loop", "--frame-log", "f.log"}},
      {"a part read from a file, without a loop", {"--from", "@part.txt"}},
      {"a loop into a recording", {"--loop", "--record", "a.mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    HostOptions o;
    std::string error;
    EXPECT_EQ(parse(c.args, &o, &error), ParseResult::Error);
    // The string is new in each case, so a message from an earlier one cannot satisfy this.
    EXPECT_FALSE(error.empty());
  }
  // The counterparts of refused cases: the same @part.txt passes once --loop is there, here before
  // --from and below after it.
  HostOptions o;
  std::string error;
  EXPECT_EQ(parse({"--loop", "--from", "@part.txt"}, &o, &error), ParseResult::Run) << error;
  EXPECT_EQ(o.from, "@part.txt");
  // The parser does not clear what it is given: without this, loop would still be true from the
  // call above and the check of it below would prove nothing.
  o = HostOptions{};
  EXPECT_EQ(parse({"--from", "page:1", "--loop"}, &o, &error), ParseResult::Run) << error;
  EXPECT_TRUE(o.loop);
  EXPECT_EQ(o.from, "page:1");
  // o still holds the loop and the part from above, which does no harm: help and version return
  // while CLI11 is parsing, before any option is checked against another.
  EXPECT_EQ(parse({"--speed", "native", "--help"}, &o, &error), ParseResult::Help);
  EXPECT_EQ(parse({"--headless", "--version"}, &o, &error), ParseResult::Version);
}

TEST(HostOptions, PartsAndTimes) {
  struct Case {
    const char* text;
    const char* kind;
    const char* which;
    // 1 where the text names no number, so "effect:dots" is the first run of that effect.
    int number;
    // 0 for a part that is not a tick or a time; real ticks start at 1.
    uint64_t tick;
  };
  const Case cases[] = {
      {"page:3", "page", "", 3, 0},
      {"effect:dots", "effect", "dots", 1, 0},
      {"effect:tiles:2", "effect", "tiles", 2, 0},
      {"effect:replay", "effect", "replay", 1, 0},
      {"animation:666:2", "animation", "666", 2, 0},
      {"title", "title", "", 1, 0},
      {"finale", "finale", "", 1, 0},
      {"tick:4000", "tick", "", 1, 4000},
      // Times: the retrace nearest, 70.086 a second, the first at least.
      {"1:23.5", "tick", "", 1, 5852},
      {"83.5s", "tick", "", 1, 5852},
      {"1:00:00", "tick", "", 1, 252311},
      {"0:00", "tick", "", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ShowPart part;
    std::string error;
    // Ends the test on a refusal, before the fields of a part that was not parsed are compared.
    ASSERT_TRUE(parse_show_part(c.text, &part, &error)) << error;
    EXPECT_EQ(part.kind, c.kind);
    EXPECT_EQ(part.which, c.which);
    EXPECT_EQ(part.number, c.number);
    EXPECT_EQ(part.tick, c.tick);
  }
}

}  // namespace
}  // namespace vemo::platform
