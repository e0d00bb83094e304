// The effects give the same frames whatever the optimiser does: the same
// three effects built at -O0, at -O2 and (where the machine has it) with
// fused multiply-add print the same frame at every retrace.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_show.h"
#include "testkit/testkit.h"

namespace {

std::vector<std::string> run_lines(const std::string& program, const std::string& dir) {
  const std::string command = program + " " + dir;
  std::string out;
  EXPECT_EQ(vemo::testkit::shell(command, &out), 0) << command;
  return vemo::testkit::split_lines(out);
}

TEST(EffectsDeterminism, SameFramesWhateverTheOptimisation) {
  vemo::testkit::TempDir dir;
  // The three pictures the effects load, from the fixture show.
  vemo::fixtures::write_fixture_show(dir.path());
  const std::string bin = std::string(VEMO_BINARY_DIR) + "/src/effects/effects-replay-";
  std::vector<std::string> variants;
  std::stringstream list(VEMO_REPLAY_VARIANTS);
  for (std::string v; std::getline(list, v, ',');) variants.push_back(v);
  ASSERT_GE(variants.size(), 2u);
  const std::vector<std::string> o0 = run_lines(bin + variants[0], dir.path());

  // The dot field alone waits 1664 times, the tile scatter 529, and each
  // title dissolve 100; the blob trails add their Screen accesses.
  ASSERT_GT(o0.size(), 1664u + 529u + 3 * 100u);
  ASSERT_EQ(o0.back().rfind("seed ", 0), 0u) << "the run did not finish: " << o0.back();
  for (size_t k = 1; k < variants.size(); ++k) {
    const std::vector<std::string> other = run_lines(bin + variants[k], dir.path());
    ASSERT_EQ(o0.size(), other.size()) << variants[k];
    for (size_t i = 0; i < o0.size(); ++i) ASSERT_EQ(o0[i], other[i]) << variants[k] << " line " << i + 1;
  }
}

}  // namespace
