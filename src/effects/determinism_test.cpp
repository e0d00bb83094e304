// The effects give the same frames whatever the optimiser does: the same
// three effects built at -O0 and at -O2 print the same frame at every
// retrace.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

std::vector<std::string> run_lines(const std::string& program, const std::string& dir) {
  const std::string command = program + " " + dir;
  std::FILE* p = popen(command.c_str(), "r");
  std::vector<std::string> lines;
  if (!p) return lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
  EXPECT_EQ(pclose(p), 0) << command;
  return lines;
}

TEST(EffectsDeterminism, SameFramesAtO0AndO2) {
  vemo::testkit::TempDir dir;
  const std::string pcx = std::string(VEMO_CORPUS_DIR) + "/pcx/";
  const struct {
    const char* name;
    const char* source;
  } pictures[] = {{"vemodata.005", "sprites.pcx"}, {"vemodata.006", "allegro.pcx"}, {"vemodata.112", "mysha.pcx"}};
  for (const auto& p : pictures) {
    const std::vector<uint8_t> bytes = vemo::testkit::read_file(pcx + p.source);
    ASSERT_FALSE(bytes.empty()) << p.source;
    dir.write(p.name, bytes);
  }
  const std::string bin = std::string(VEMO_BINARY_DIR) + "/src/effects/";
  const std::vector<std::string> o0 = run_lines(bin + "effects-replay-O0", dir.path());
  const std::vector<std::string> o2 = run_lines(bin + "effects-replay-O2", dir.path());

  // The dot field alone waits 1664 times, the tile scatter 529, and each
  // title dissolve 100; the blob trails add their Screen accesses.
  ASSERT_GT(o0.size(), 1664u + 529u + 3 * 100u);
  ASSERT_EQ(o0.back().rfind("seed ", 0), 0u) << "the run did not finish: " << o0.back();
  ASSERT_EQ(o0.size(), o2.size());
  for (size_t i = 0; i < o0.size(); ++i) ASSERT_EQ(o0[i], o2[i]) << "line " << i + 1;
}

}  // namespace
