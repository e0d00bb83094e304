// vemo-play --from: a run started at a part of the show gives, from the
// retrace the part begins on, exactly the frames of a whole run; --loop
// plays the show round after round and leaves nothing between them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;
namespace fs = std::filesystem;

std::string vemo_play() { return built("src/platform/vemo-play"); }

// The fixture show with every effect among its pages, played at the
// vintage speed, where the cost rule lets retraces pass in the middle of
// work and the waits alone do not tell the time.
class FromPart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    dir_->write("pages.txt", std::string("Hello\n****\n1111\nAfter the\ndots\n****\nThird\n****\n2222\n3333\n"
                                         "Tiles\n****\n4444\nThe end\n****\n"));
    ASSERT_EQ(shell(built("tests/fixtures/vemo-fixture-show") + " show --script pages.txt"), 0);
    Finished whole = run_program({vemo_play(), "--headless", "-C", "show", "--frame-log", "whole.log"}, dir_->path());
    ASSERT_EQ(whole.status, 0) << whole.err;
    whole_ = new std::vector<std::string>(lines_of(dir_->path() + "/whole.log"));
  }
  static void TearDownTestSuite() {
    delete whole_;
    delete dir_;
  }
  static TempDir* dir_;
  static std::vector<std::string>* whole_;
};
TempDir* FromPart::dir_ = nullptr;
std::vector<std::string>* FromPart::whole_ = nullptr;

uint64_t tick_of(const std::string& line) { return std::stoull(line.substr(0, line.find(' '))); }

struct PartCase {
  const char* part;
  // The frame the part begins on must differ from the one before: the
  // part's first change of the screen (a glyph, a picture, a mode set).
  bool starts_on_a_change;
};

void PrintTo(const PartCase& c, std::ostream* os) { *os << c.part; }

class FromPartCases : public FromPart, public ::testing::WithParamInterface<PartCase> {};

TEST_P(FromPartCases, GivesTheFramesOfAWholeRunFromItsFirstRetraceOn) {
  const PartCase& c = GetParam();
  ASSERT_GT(whole_->size(), 1000u);
  Finished r = run_program({vemo_play(), "--headless", "-C", "show", "--from", c.part, "--frame-log", "part.log"},
                           dir_->path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> part = lines_of(dir_->path() + "/part.log");
  ASSERT_FALSE(part.empty());
  uint64_t first = tick_of(part.front());
  ASSERT_GT(first, 1u) << c.part << " is not the show's start";
  ASSERT_LE(first, whole_->size());
  std::vector<std::string> rest(whole_->begin() + static_cast<long>(first - 1), whole_->end());
  EXPECT_EQ(part, rest) << c.part << " from retrace " << first;
  if (c.starts_on_a_change) {
    auto crc = [](const std::string& line) { return line.substr(line.rfind(' ')); };
    EXPECT_NE(crc((*whole_)[first - 1]), crc((*whole_)[first - 2])) << c.part << " begins at retrace " << first;
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, FromPartCases,
                         ::testing::Values(PartCase{"page:1", true}, PartCase{"page:3", true},
                                           PartCase{"page:4", true}, PartCase{"effect:dots", true},
                                           PartCase{"effect:blobs", true}, PartCase{"effect:tiles", true},
                                           PartCase{"effect:replay", true}, PartCase{"animation:347", true},
                                           PartCase{"animation:666:2", true}, PartCase{"title", false},
                                           PartCase{"finale", true}, PartCase{"0:05.5", false},
                                           PartCase{"tick:600", false}),
                         [](const auto& info) {
                           std::string n = info.param.part;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(FromPart, PartsComeInTheOrderOfTheShow) {
  // The intro's animations, the title, the pages and the effects between
  // them, the finale: each begins later than the one before.
  uint64_t before = 0;
  for (const char* part : {"animation:666", "animation:666:2", "animation:347", "title", "page:1", "effect:dots",
                           "page:2", "page:3", "effect:blobs", "effect:tiles", "page:4", "effect:replay", "page:5",
                           "finale"}) {
    Finished r = run_program({vemo_play(), "--headless", "-C", "show", "--from", part, "--frame-log", "order.log"},
                             dir_->path());
    ASSERT_EQ(r.status, 0) << part << ": " << r.err;
    std::vector<std::string> log = lines_of(dir_->path() + "/order.log");
    ASSERT_FALSE(log.empty()) << part;
    EXPECT_GT(tick_of(log.front()), before) << part;
    before = tick_of(log.front());
  }
}

TEST_F(FromPart, APartTheShowDoesNotHaveIsRefusedInOneLine) {
  struct Refused {
    const char* part;
    int status;
    const char* says;
  };
  for (const Refused& c : {Refused{"page:6", 1, "the show has 5 pages"},
                           Refused{"effect:dots:2", 1, "runs the dots effect once"},
                           Refused{"tick:100000", 1, "the show ended at retrace"},
                           Refused{"page:0", 2, "--from takes"}, Refused{"effect:plasma", 2, "--from takes"},
                           Refused{"1:7x", 2, "--from takes"}}) {
    Finished r = run_program({vemo_play(), "--headless", "-C", "show", "--from", c.part}, dir_->path());
    EXPECT_EQ(r.status, c.status) << c.part << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.part << ": " << r.err;
  }
}

TEST_F(FromPart, LoopPlaysRoundAfterRoundAndLeavesNothingBehind) {
  Started s = start_program({vemo_play(), "--headless", "--speed", "native", "--loop", "-C", "show"}, dir_->path());
  auto rounds = [&] {
    auto out = read_file(s.out_path);
    std::string text(out.begin(), out.end());
    size_t n = 0;
    for (size_t p = 0; (p = text.find("Tanks for visaing VEMO!", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return rounds() >= 3; })) << "three rounds";
  kill(s.pid, SIGTERM);
  Finished r = finish_program(s, 30);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(shm_names("vemo-" + std::to_string(s.pid) + "-").empty()) << "device left in /dev/shm";
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_->path() + "/show")) left.insert(e.path().filename().string());
  EXPECT_EQ(left.count("vemoooh!.bat") + left.count("vemomuz.exe"), 0u);
}

TEST_F(FromPart, LoopBeginsANewRoundAtSigusr1FromThePartItsFileNames) {
  // In the real clock a whole round of the fixture show takes most of a
  // minute; a round from the finale, three seconds.
  dir_->write("part.txt", std::string("page:99\n"));
  Started s = start_program(
      {vemo_play(), "--headless", "--clock", "real", "--loop", "--from", "@part.txt", "-C", "show"}, dir_->path());
  auto text = [](const std::string& path) {
    auto b = read_file(path);
    return std::string(b.begin(), b.end());
  };
  ASSERT_TRUE(wait_until([&] { return text(s.err_path).find("the show has 5 pages") != std::string::npos; }))
      << "a part the show does not have: the round goes from the start, and says why\n" << text(s.err_path);
  EXPECT_EQ(text(s.out_path).find("Tanks for visaing VEMO!"), std::string::npos);
  dir_->write("part.txt", std::string("finale\n"));
  kill(s.pid, SIGUSR1);
  ASSERT_TRUE(wait_until([&] { return text(s.out_path).find("Tanks for visaing VEMO!") != std::string::npos; }))
      << "the next round, from the finale, has come to its end";
  kill(s.pid, SIGTERM);
  Finished r = finish_program(s, 30);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(shm_names("vemo-" + std::to_string(s.pid) + "-").empty()) << "device left in /dev/shm";
}

}  // namespace
