// The frame log's lines and the snapshot sink.
#include "platform/host/frame_log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <memory>

#include "testkit/testkit.h"

namespace vemo::platform {
namespace {

using testkit::read_file;
using testkit::StdoutCapture;
using testkit::TempDir;

// The palette and picture depend only on the byte's index, never on tick or mode, so two frames
// made here always share one CRC. Palette values stay in 0..63. The multiplier 13 is odd, so each
// run of 256 pixels holds every byte value once.
std::unique_ptr<Frame> make_frame(uint64_t tick, uint8_t mode) {
  auto f = std::make_unique<Frame>();
  f->tick = tick;
  f->mode = mode;
  for (size_t i = 0; i < kPaletteBytes; ++i) f->palette[i] = static_cast<uint8_t>((i * 7) & 0x3f);
  for (size_t i = 0; i < kVisibleBytes; ++i) f->pixels[i] = static_cast<uint8_t>(i * 13);
  return f;
}

TEST(FrameLog, LinesAsOutsideToolsReadThem) {
  // CRCs as Python's zlib.crc32 gives them for the same 64768 bytes:
  // the palette first, then the picture.
  auto patterned = make_frame(1, 0x13);
  // make_unique value-initialises the frame, which is where the zero palette and picture come
  // from.
  auto zero = std::make_unique<Frame>();
  zero->tick = 42;
  zero->mode = 0x03;
  auto late = make_frame(123456789, 0x13);
  struct Case {
    const char* rule;
    const Frame* frame;
    const char* line;
  };
  // The first and last cases carry the same CRC because their frames differ only in the tick,
  // which stands in front of it.
  const Case cases[] = {
      {"tick, mode 13, crc of palette then pixels", patterned.get(), "1 13 0822bc60\n"},
      {"text mode, all zero", zero.get(), "42 03 ed6e5f3e\n"},
      {"the tick is written in full", late.get(), "123456789 13 0822bc60\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(frame_log_line(*c.frame), c.line);
  }
}

TEST(FrameLog, TheCrcCoversEveryPaletteAndPictureByte) {
  auto f = make_frame(1, 0x13);
  uint32_t base = frame_crc(*f);
  // The last byte of each array is the one a wrong length would drop. A CRC-32 changes for any
  // single flipped bit, so the inequality is certain, not just likely. The second flip restores
  // the byte, so that each check starts from the base picture.
  f->palette[767] ^= 1;
  EXPECT_NE(frame_crc(*f), base);
  f->palette[767] ^= 1;
  f->pixels[63999] ^= 1;
  EXPECT_NE(frame_crc(*f), base);
  f->pixels[63999] ^= 1;
  f->tick = 9;
  f->mode = 0x03;
  EXPECT_EQ(frame_crc(*f), base) << "tick and mode stand beside the crc, not in it";
}

TEST(FrameLog, SinkWritesOneLinePerFrameInOrder) {
  TempDir dir;
  std::string error;
  auto sink = open_frame_log_sink("log", &error);
  ASSERT_TRUE(sink) << error;
  auto a = make_frame(1, 0x13), b = make_frame(2, 0x03);
  EXPECT_TRUE(sink->frame(*a));
  EXPECT_TRUE(sink->frame(*b));
  // Until finish() renames the side file there is no "log" to read.
  sink->finish();
  EXPECT_FALSE(sink->failed());
  std::string expected = frame_log_line(*a) + frame_log_line(*b);
  EXPECT_EQ(read_file("log"), std::vector<uint8_t>(expected.begin(), expected.end()));
}

TEST(FrameLog, LinesReachTheFileWhileTheHostWaits) {
  TempDir dir;
  std::string error, side;
  auto sink = open_frame_log_sink("log", &error, false, &side);
  ASSERT_TRUE(sink) << error;
  ASSERT_FALSE(side.empty());
  auto a = make_frame(1, 0x13);
  sink->frame(*a);
  // The line is 14 bytes and the stream's buffer is 64 KiB, so nothing has been handed to the
  // system yet.
  EXPECT_TRUE(read_file(side).empty()) << "written in blocks while frames come";
  // The sink's last flush time starts at 0, so this first wait counts as long overdue and flushes.
  // A second wait within 5 ms would leave new lines in the buffer.
  EXPECT_TRUE(sink->idle());
  std::string line = frame_log_line(*a);
  EXPECT_EQ(read_file(side), std::vector<uint8_t>(line.begin(), line.end()));
  sink->finish();
}

// The log goes to a file of its own beside its name, created for it alone,
// and takes the name only once it is whole: an old log stays as it was
// until then, and stays for good when the new one fails.
TEST(FrameLog, AnOldLogIsReplacedOnlyByAWholeOne) {
  TempDir dir;
  const std::string old_log = "old log\n";
  auto text_of = [](const std::string& path) {
    auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
  };
  for (bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "never finished");
    // Rewritten on each pass, since the finished pass has replaced it with the new log.
    dir.write("log", old_log);
    std::string error, side;
    auto sink = open_frame_log_sink("log", &error, false, &side);
    ASSERT_TRUE(sink) << error;
    // A path without a directory gets "." for one, so "log" gives "./.log.part-" and eight random
    // letters or digits.
    EXPECT_EQ(side.rfind("./.log.part-", 0), 0u) << side;
    auto a = make_frame(1, 0x13);
    sink->frame(*a);
    // Pushes the line out to the side file, so the check below holds even after bytes have been
    // written, not only while they sit in the buffer.
    sink->idle();
    EXPECT_EQ(text_of("log"), old_log) << "the old log stays while the run goes";
    if (finished) sink->finish();
    // After finish() the destructor has nothing left to do. Without it, the destructor marks the
    // log as failed and removes the side file instead of renaming it.
    sink.reset();
    EXPECT_EQ(text_of("log"), finished ? frame_log_line(*a) : old_log);
    EXPECT_FALSE(std::filesystem::exists(side)) << "no side file is left";
  }
  // A link where the side file would go is never written through: each
  // run's side file has a name of its own.
  dir.write("victim", "precious\n");
  std::string error, first, second;
  // Both sinks are open at once for the same target, so their side files must exist together.
  // Neither is finished, and each reset removes its own.
  auto a = open_frame_log_sink("log", &error, false, &first);
  auto b = open_frame_log_sink("log", &error, false, &second);
  ASSERT_TRUE(a && b) << error;
  EXPECT_NE(first, second);
  a.reset();
  b.reset();
  EXPECT_EQ(text_of("victim"), "precious\n");
}

// A real full disk: the log is not kept, and neither is a truncated one
// under its name; the old log stays whole.
TEST(FrameLog, AFullDiskLeavesTheOldLogWhole) {
  TempDir dir;
  std::string disk = dir.path() + "/disk";
  std::filesystem::create_directory(disk);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + disk + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";
  std::string log = disk + "/frames.log";
  dir.write("disk/frames.log", "old log\n");
  std::string error;
  auto sink = open_frame_log_sink(log, &error);
  bool opened = sink != nullptr;
  bool failed = false;
  std::string said;
  if (sink) {
    auto f = make_frame(1, 0x13);
    // Capturing starts before the loop because the error is reported once, at the first write that
    // fails, which need not be in finish().
    testing::internal::CaptureStderr();
    // Lines of 14 to 18 bytes make about 169 KB, past both the 64 KiB disk and the stream's
    // buffer, so writes fail while frames still come.
    for (uint64_t t = 1; t <= 10000; ++t) {  // more than the disk holds
      f->tick = t;
      sink->frame(*f);
    }
    sink->finish();
    said = testing::internal::GetCapturedStderr();
    failed = sink->failed();
  }
  // Everything on the small disk is read before it is unmounted, and the assertions that can leave
  // the test come after, so that a failure doesn't leave it mounted. finish() has closed the log
  // by then; an open file would keep the disk busy.
  auto kept = read_file(log);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(disk)) left.push_back(e.path().filename().string());
  std::system(("umount " + disk).c_str());
  ASSERT_TRUE(opened) << error;
  EXPECT_TRUE(failed);
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << said;
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "old log\n");
  EXPECT_EQ(left, std::vector<std::string>{"frames.log"});
}

TEST(FrameLog, AFileThatCannotBeWrittenIsAFailure) {
  std::string error;
  // The missing directory looks like a new regular file at first (stat gives ENOENT); it is
  // creating the side file that fails.
  EXPECT_FALSE(open_frame_log_sink("/nonexistent/dir/log", &error));
  EXPECT_NE(error.find("/nonexistent/dir/log"), std::string::npos);
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A device is no regular file, so it is opened directly, with no side file, and is not removed
  // on failure.
  auto sink = open_frame_log_sink("/dev/full", &error);
  ASSERT_TRUE(sink);
  auto f = make_frame(1, 0x13);
  for (int i = 0; i < 10000; ++i) sink->frame(*f);  // more than the buffer holds
  sink->finish();
  EXPECT_TRUE(sink->failed()) << "a full disk is not a success";
}

TEST(Snapshots, AreNamedToSortInTheOrderOfTheRun) {
  TempDir dir;
  std::string error;
  auto sink = open_snapshot_sink("snaps", {7, 70, 700}, &error);
  ASSERT_TRUE(sink) << error;
  // Each frame is gone after its call; the sink works from its own copy. The last tick, 700, sets
  // the width of three digits, so 7 becomes "007.png".
  for (uint64_t t = 1; t <= 700; ++t) sink->frame(*make_frame(t, 0x13));
  sink->finish();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("snaps")) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"007.png", "070.png", "700.png"}));
}

TEST(Snapshots, OnlyTheChosenTicksAndTheMissingOnesTold) {
  TempDir dir;
  std::string error;
  // Both directory levels are created. The last tick has one digit, so the names are not padded.
  auto sink = open_snapshot_sink("snaps/deeper", {2, 5}, &error);
  ASSERT_TRUE(sink) << error;
  for (uint64_t t = 1; t <= 3; ++t) sink->frame(*make_frame(t, 0x13));
  testing::internal::CaptureStderr();
  sink->finish();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists("snaps/deeper/2.png"));
  EXPECT_FALSE(std::filesystem::exists("snaps/deeper/1.png"));
  EXPECT_FALSE(std::filesystem::exists("snaps/deeper/3.png"));
  EXPECT_NE(err.find("tick 5"), std::string::npos) << err;
  EXPECT_EQ(err.find("tick 2"), std::string::npos) << err;
  auto png = read_file("snaps/deeper/2.png");
  // A PNG has an 8-byte signature, then the header chunk's 4-byte length and 4-byte type, so the
  // big-endian width starts at byte 16 and the height ends at byte 23.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png[1], 'P');
  EXPECT_EQ((png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19]), 320);  // IHDR width
  EXPECT_EQ((png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23]), 200);  // IHDR height
}

// A snapshot that does not fit on the disk says why in the system's words.
TEST(Snapshots, AFullDiskSaysSo) {
  TempDir dir;
  std::string disk = dir.path() + "/disk";
  std::filesystem::create_directory(disk);
  if (std::system(("mount -t tmpfs -o size=4k tmpfs " + disk + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root)";
  std::string error;
  auto sink = open_snapshot_sink(disk, {1}, &error);
  std::string said;
  bool failed = false;
  if (sink) {
    auto f = make_frame(1, 0x13);
    uint32_t noise = 1;  // a picture no PNG makes small: far more than 4 KiB
    for (size_t i = 0; i < kVisibleBytes; ++i) {
      noise = noise * 1103515245 + 12345;
      // The low bits of such a generator repeat after short periods, which would compress well;
      // bits 16 to 23 do not.
      f->pixels[i] = static_cast<uint8_t>(noise >> 16);
    }
    testing::internal::CaptureStderr();
    sink->frame(*f);
    sink->finish();
    said = testing::internal::GetCapturedStderr();
    failed = sink->failed();
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(disk)) left.push_back(e.path().filename().string());
  // Unmounted before the first assertion, as that one can end the test.
  std::system(("umount " + disk).c_str());
  ASSERT_TRUE(sink) << error;
  EXPECT_TRUE(failed);
  EXPECT_NE(said.find("cannot write the snapshot " + disk + "/1.png: No space left on device"), std::string::npos)
      << said;
  // The sink only reports the failure and removes nothing itself, so this checks that
  // write_frame_png leaves no partial file.
  EXPECT_TRUE(left.empty()) << "no half-written file is left";
}

}  // namespace
}  // namespace vemo::platform
