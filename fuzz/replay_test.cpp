// A harness replayed on saved inputs, as a unit test: every file in the
// directories named by VEMO_REPLAY_DIRS goes through the harness once, and
// a property that fails aborts the test. The regression inputs of earlier
// findings stay checked in every build, not only when fuzzing.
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

TEST(VEMO_REPLAY_SUITE, SavedInputsKeepTheHarnessProperties) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  std::vector<std::string> files;
  std::stringstream dirs(VEMO_REPLAY_DIRS);
  for (std::string dir; std::getline(dirs, dir, '|');) {
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.find(".tsv") == std::string::npos && name != "README.md")
        files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no saved inputs in " << VEMO_REPLAY_DIRS;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::vector<uint8_t> data = vemo::testkit::read_file(file);
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
}
