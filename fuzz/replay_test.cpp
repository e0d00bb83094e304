// A harness replayed on saved inputs, as a unit test: every file in the
// directories named by VEMO_REPLAY_DIRS goes through the harness once, and
// a property that fails aborts the test. The regression inputs of earlier
// findings stay checked in every build, not only when fuzzing. The real
// files of the shared corpus (VEMO_REPLAY_CORPUS_DIRS) go through it in a
// test of their own, skipped where the corpus is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/testkit.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void replay(const std::string& dir_list) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  std::vector<std::string> files;
  std::stringstream dirs(dir_list);
  for (std::string dir; std::getline(dirs, dir, '|');) {
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.find(".tsv") == std::string::npos && name != "README.md")
        files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no saved inputs in " << dir_list;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> data = vemo::testkit::read_file(file);
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
}

}  // namespace

TEST(VEMO_REPLAY_SUITE, SavedInputsKeepTheHarnessProperties) { replay(VEMO_REPLAY_DIRS); }

#ifdef VEMO_REPLAY_CORPUS_DIRS
TEST(VEMO_REPLAY_SUITE, CorpusFilesKeepTheHarnessProperties) {
  VEMO_NEEDS_CORPUS("the harness on the corpus's real files");
  replay(VEMO_REPLAY_CORPUS_DIRS);
}
#endif
