// vemo-play looks at the show directory before it starts the chain: a
// directory with none of the data files is refused, a wrong file is named
// with its fix and the show then runs as its rules say, and a program of
// one's own is not a show to look at.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture_show.h"
#include "testkit/testkit.h"

namespace fx = vemo::fixtures;
using vemo::testkit::built;
using vemo::testkit::run_program;

namespace {

std::vector<std::string> host(const std::string& dir, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {built("src/platform/vemo-play"), "-C", dir, "--headless", "--speed", "native"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

TEST(ShowCheckBeforeARun, ADirectoryWithoutAShowIsRefused) {
  vemo::testkit::TempDir dir;
  auto r = run_program(host(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds no show"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "the chain never started";
}

TEST(ShowCheckBeforeARun, AWrongFileIsNamedAndTheShowRunsByItsRules) {
  vemo::testkit::TempDir dir;
  fx::write_fixture_show(dir.path());
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.resize(3000, 0);
  dir.write("vemodata.002", png);
  auto r = run_program(host(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("vemo-play: error: vemodata.002 is a PNG picture, not PCX: make it with vemokit picture\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("vemo-play: warning: vemodata.911 is missing"), std::string::npos) << r.err;
  // The show refuses the picture in its own words, after the first one.
  EXPECT_NE(r.out.find("pcx kuva"), std::string::npos) << r.out;
}

TEST(ShowCheckBeforeARun, AProgramOfOnesOwnIsNotChecked) {
  vemo::testkit::TempDir dir;
  auto r = run_program(host(dir.path(), {"--", "/bin/sh", "-c", "exit 3"}));
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err.find("vemodata"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("holds no show"), std::string::npos) << r.err;
}

}  // namespace
