// Opening data files, and the one name a test can have served from memory.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testkit/memory_files.h"
#include "testkit/testkit.h"

namespace vemo::platform {
namespace {

using testkit::TempDir;

// Byte i is (i * 7 + 3) mod 256: 3, 10, 17 and so on, wrapping from 255 at i = 36 to 6 at i = 37.
// As 7 is odd, 256 bytes in a row all differ, so a read from a wrong offset shows unless it is off
// by a multiple of 256.
std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// What a sequence of stdio calls saw: every result, position and byte.
std::vector<long> trace(std::FILE* f, const std::function<void(std::FILE*, std::vector<long>&)>& steps) {
  std::vector<long> seen;
  steps(f, seen);
  // The end position and end-of-file flag are part of the trace, so two streams that gave the same
  // bytes but stopped in different states still compare unequal.
  seen.push_back(std::ftell(f));
  seen.push_back(std::feof(f));
  return seen;
}

// Appends the count before the bytes, so a short read is told apart from a full one. With 100
// bytes in the file, five reads of 33 record the counts 33, 33, 33, 1 and 0.
void read_some(std::FILE* f, size_t n, std::vector<long>& seen) {
  std::vector<uint8_t> got(n);
  const size_t k = std::fread(got.data(), 1, n, f);
  seen.push_back(static_cast<long>(k));
  for (size_t i = 0; i < k; ++i) seen.push_back(got[i]);
}

class ServedFileTest : public ::testing::Test {
 protected:
  // The served name outlives a test, while the bytes behind it are the test's own locals. Taking
  // it back here, which also happens after a failed ASSERT, keeps a later test from opening bytes
  // that are gone.
  void TearDown() override { serve_from_memory(nullptr, nullptr, 0); }
};

// The served stream reads and seeks as a stream of a regular file with the
// same bytes does.
TEST_F(ServedFileTest, ReadsAndSeeksAsTheSameBytesInARegularFile) {
  struct Case {
    const char* what;
    size_t size;
    std::function<void(std::FILE*, std::vector<long>&)> steps;
  };
  const std::vector<Case> cases = {
      {"the whole file in one read", 20000, [](std::FILE* f, auto& s) { read_some(f, 30000, s); }},
      {"short reads", 100, [](std::FILE* f, auto& s) { for (int i = 0; i < 5; ++i) read_some(f, 33, s); }},
      {"an empty file", 0, [](std::FILE* f, auto& s) { read_some(f, 10, s); }},
      {"seeks from the start, the position and the end", 5000,
       [](std::FILE* f, auto& s) {
         // The position goes to 4000, 4010 after the read, back to 3910, then 3920; three bytes
         // before the end is 4997, where a read of 10 gets 3.
         s.push_back(std::fseek(f, 4000, SEEK_SET));
         read_some(f, 10, s);
         s.push_back(std::fseek(f, -100, SEEK_CUR));
         read_some(f, 10, s);
         s.push_back(std::fseek(f, -3, SEEK_END));
         read_some(f, 10, s);
       }},
      {"a seek past the end reads nothing", 300,
       [](std::FILE* f, auto& s) {
         // The seek to 1000 succeeds and is reported by ftell, though the file holds 300 bytes.
         // From 290 the last read gets 10 of its 20 bytes.
         s.push_back(std::fseek(f, 1000, SEEK_SET));
         s.push_back(std::ftell(f));
         read_some(f, 10, s);
         s.push_back(std::fseek(f, 290, SEEK_SET));
         std::clearerr(f);
         read_some(f, 20, s);
       }},
      {"a seek before the start is refused and moves nothing", 300,
       [](std::FILE* f, auto& s) {
         read_some(f, 50, s);
         // Both seeks aim at byte -1: 50 - 51 and 300 - 301. Only failure itself is recorded, and
         // the read after them must go on from byte 50.
         s.push_back(std::fseek(f, -51, SEEK_CUR) != 0);
         s.push_back(std::fseek(f, -301, SEEK_END) != 0);
         read_some(f, 5, s);
       }},
      {"a stream without a buffer", 9000,
       [](std::FILE* f, auto& s) {
         // setvbuf has to come before any other operation on the stream, so this case starts with
         // it.
         s.push_back(std::setvbuf(f, nullptr, _IONBF, 0));
         read_some(f, 5000, s);
         s.push_back(std::fseek(f, 10, SEEK_SET));
         read_some(f, 5000, s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::vector<uint8_t> bytes = counting_bytes(c.size);
    dir.write("on-disk", bytes);
    // The bytes are not copied, so the vector must outlive the stream; it does, as both streams
    // are closed before the iteration ends.
    serve_from_memory("served", bytes.data(), bytes.size());
    const char* reason = "";
    std::FILE* disk = open_for_reading("on-disk", &reason);
    ASSERT_NE(disk, nullptr) << reason;
    std::FILE* memory = open_for_reading("served", &reason);
    ASSERT_NE(memory, nullptr) << reason;
    EXPECT_EQ(trace(memory, c.steps), trace(disk, c.steps));
    EXPECT_EQ(std::fclose(memory), 0);
    std::fclose(disk);
  }
}

TEST_F(ServedFileTest, OnlyTheServedNameComesFromMemory) {
  TempDir dir;
  dir.write("other", std::string("from disk"));
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  const std::string bytes = "from memory";
  serve_from_memory("served", bytes.data(), bytes.size());
  const char* reason = "";

  std::FILE* f = open_for_reading("other", &reason);
  ASSERT_NE(f, nullptr) << reason;
  EXPECT_GE(fileno(f), 0);
  // The zeroed array is longer than the 9 bytes read, which leaves a terminator for the string
  // comparison.
  char got[16] = {};
  EXPECT_EQ(std::fread(got, 1, sizeof got, f), 9u);
  EXPECT_STREQ(got, "from disk");
  std::fclose(f);

  // A FIFO is still refused at once, and a missing file is missing.
  EXPECT_EQ(open_for_reading("fifo", &reason), nullptr);
  EXPECT_STREQ(reason, "not a regular file");
  // This name begins with the served one, so a match on the prefix alone would wrongly open it.
  EXPECT_EQ(open_for_reading("served2", &reason), nullptr);
  EXPECT_STREQ(reason, std::strerror(ENOENT));

  // The served name has no descriptor and is not looked for on disk.
  f = open_for_reading("served", &reason);
  ASSERT_NE(f, nullptr) << reason;
  EXPECT_LT(fileno(f), 0);
  std::fclose(f);

  // Served no more: the name is looked for on disk again.
  serve_from_memory(nullptr, nullptr, 0);
  EXPECT_EQ(open_for_reading("served", &reason), nullptr);
  EXPECT_STREQ(reason, std::strerror(ENOENT));
}

TEST_F(ServedFileTest, CountsItsOpenStreamsAndRefusesOneTooMany) {
  const std::vector<uint8_t> bytes = counting_bytes(64);
  serve_from_memory("served", bytes.data(), bytes.size());
  const char* reason = "";
  std::vector<std::FILE*> open;
  // The loop ends when an open is refused. The cap of 100 inside it stops the test if no refusal
  // ever comes.
  for (std::FILE* f; (f = open_for_reading("served", &reason));) {
    open.push_back(f);
    EXPECT_EQ(memory_streams_open(), static_cast<int>(open.size()));
    ASSERT_LT(open.size(), 100u);
  }
  EXPECT_STREQ(reason, std::strerror(EMFILE));
  // The reads below use two streams side by side.
  ASSERT_GE(open.size(), 2u);

  // Each reads on its own, from the bytes served when it was opened.
  const std::vector<uint8_t> later = counting_bytes(10);
  // The new bytes follow the same pattern as the old, so it is the length, 10 against 64, that
  // tells which ones a stream reads.
  serve_from_memory("served", later.data(), later.size());
  uint8_t b[64];
  // The full read of the second stream comes between two reads of the first. The first must still
  // continue at byte 30 and get the remaining 64 - 30 = 34.
  EXPECT_EQ(std::fread(b, 1, 30, open[0]), 30u);
  EXPECT_EQ(std::fread(b, 1, 64, open[1]), 64u);
  EXPECT_EQ(std::fread(b, 1, 64, open[0]), 34u);
  EXPECT_EQ(b[0], bytes[30]);

  // Closing one stream frees its place, so the next open succeeds and gets the 10 bytes served by
  // then.
  std::fclose(open.back());
  open.pop_back();
  EXPECT_EQ(memory_streams_open(), static_cast<int>(open.size()));
  std::FILE* again = open_for_reading("served", &reason);
  ASSERT_NE(again, nullptr) << reason;
  EXPECT_EQ(std::fread(b, 1, 64, again), later.size());
  std::fclose(again);
  for (std::FILE* f : open) std::fclose(f);
  EXPECT_EQ(memory_streams_open(), 0);
}

// DOS finds a file by its name in any case: the exact name first, then the
// one entry that differs from it only in case; two such and no exact one
// are a clash, and neither is opened. Each directory holds files whose
// bytes are their own names, so that a read tells which one was opened.
TEST(DosNames, AFileIsFoundByItsNameInAnyCase) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    const char* asked;
    DosName::Match match;
    const char* opened;  // the file whose bytes are read; for a clash, the reason
  } cases[] = {
      {"all upper case", {"VEMODATA.000", "VEMODATA.007", "VEMODATA.911"}, "vemodata.007", DosName::other_case,
       "VEMODATA.007"},
      {"one file upper case", {"vemodata.000", "VEMODATA.007", "vemodata.911"}, "vemodata.007",
       DosName::other_case, "VEMODATA.007"},
      {"one file upper case, another asked", {"vemodata.000", "VEMODATA.007"}, "vemodata.000", DosName::exact,
       "vemodata.000"},
      {"mixed case", {"VemoData.007", "vemodata.008"}, "vemodata.007", DosName::other_case, "VemoData.007"},
      {"asked in upper case", {"vemodata.911"}, "VEMODATA.911", DosName::other_case, "vemodata.911"},
      {"the exact one of two", {"VEMODATA.007", "vemodata.007"}, "vemodata.007", DosName::exact, "vemodata.007"},
      {"the clash", {"VEMODATA.007", "Vemodata.007"}, "vemodata.007", DosName::clash,
       "VEMODATA.007 and Vemodata.007 differ only in case"},
      {"a clash of three", {"vemodata.7a", "VEMODATA.7a", "Vemodata.7A"}, "VEMODATA.7A", DosName::clash,
       "VEMODATA.7a, Vemodata.7A and vemodata.7a differ only in case"},
      {"only letters fold", {"vemodata.007"}, "vemodata.0O7", DosName::missing, "No such file or directory"},
      {"missing", {"VEMODATA.000"}, "vemodata.001", DosName::missing, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& f : c.files) dir.write(f, f);
    // Asked by a path, as the tools ask, and by the name alone in the
    // current directory, as the show asks.
    const std::string path = dir.path() + "/" + c.asked;
    const DosName found = find_dos_name(path);
    EXPECT_EQ(found.match, c.match);
    const bool opens = c.match == DosName::exact || c.match == DosName::other_case;
    EXPECT_EQ(found.path, opens ? dir.path() + "/" + c.opened : path);
    EXPECT_EQ(found.text, c.match == DosName::clash ? c.opened : "");
    for (const std::string& name : {path, std::string(c.asked)}) {
      const char* reason = "";
      std::FILE* f = open_for_reading(name.c_str(), &reason);
      if (!opens) {
        EXPECT_EQ(f, nullptr);
        EXPECT_STREQ(reason, c.opened) << name;
        if (f) std::fclose(f);
        continue;
      }
      ASSERT_NE(f, nullptr) << name << ": " << reason;
      char got[64] = {};
      std::fread(got, 1, sizeof got - 1, f);
      std::fclose(f);
      EXPECT_STREQ(got, c.opened) << name;
    }
  }
}

// The hook before each open: the web page waits there for a file still on
// its way, which is there when the hook returns; without a hook the name is
// opened at once.
std::vector<std::string> g_asked;
const TempDir* g_dir = nullptr;
void arrive(const char* name) {
  g_asked.emplace_back(name);
  if (std::string(name) == "late") g_dir->write("late", std::string("came late"));
}

TEST(BeforeOpenTest, TheHookSeesEachNameFirstAndWhatItBringsIsOpened) {
  TempDir dir;
  g_dir = &dir;
  const char* reason = "";
  g_asked.clear();
  set_before_open(arrive);
  std::FILE* f = open_for_reading("late", &reason);
  ASSERT_NE(f, nullptr) << reason;
  char got[16] = {};
  EXPECT_EQ(std::fread(got, 1, sizeof got, f), 9u);
  EXPECT_STREQ(got, "came late");
  std::fclose(f);
  EXPECT_EQ(open_for_reading("never", &reason), nullptr);
  EXPECT_STREQ(reason, std::strerror(ENOENT));
  EXPECT_EQ(g_asked, (std::vector<std::string>{"late", "never"}));

  set_before_open(nullptr);
  ASSERT_EQ(std::remove("late"), 0);
  EXPECT_EQ(open_for_reading("late", &reason), nullptr);
  EXPECT_EQ(g_asked.size(), 2u);
}

}  // namespace
}  // namespace vemo::platform
