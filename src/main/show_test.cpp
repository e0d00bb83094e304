#include "main/show.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "main/title.h"
#include "display/vga.h"
#include "platform/device.h"
#include "platform/retrace.h"
#include "fixture_show.h"
#include "testkit/testkit.h"
#include "text/glyph.h"
#include "text/pager.h"

using vemo::testkit::crc32_hex;
using vemo::testkit::palette_bytes;
using vemo::testkit::ProcessEnded;
using vemo::testkit::read_file;
using vemo::testkit::StdoutCapture;
using vemo::testkit::TempDir;
using vemo::testkit::visible_screen;

namespace {

// An animation of frames that carry no chunks, each followed by speed
// retraces.
std::vector<uint8_t> make_empty_fli(uint16_t frames, uint16_t speed) {
  vemo::fixtures::FliFrame ring;
  return vemo::fixtures::encode_fli(std::vector<vemo::fixtures::FliFrame>(frames), speed, &ring);
}

// ---------------------------------------------------------------- phase

struct PhaseCase {
  const char* rule;
  std::vector<std::string> args;  // after the program's own path
  bool show;
};

TEST(PhaseChoice, FirstArgumentMustBeTheTokenByteForByte) {
  const std::string token = kShowModeToken;
  const PhaseCase cases[] = {
      {"no argument runs the launcher", {}, false},
      {"the token runs the show", {token}, true},
      {"arguments after the token are ignored", {token, "more", "args"}, true},
      {"the token in upper case runs the launcher", {"SISUVOIMA"}, false},
      {"one letter added runs the launcher", {token + "a"}, false},
      {"one letter removed runs the launcher", {token.substr(0, token.size() - 1)}, false},
      {"an empty first argument runs the launcher", {""}, false},
      {"the token only as the second argument runs the launcher", {"x", token}, false},
      {"the token after an empty argument runs the launcher", {"", token}, false},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.rule);
    std::vector<std::string> storage = {"/usr/games/vemo.exe"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(is_show_phase(static_cast<int>(storage.size()), argv.data()), c.show);
  }
}

TEST(PhaseChoice, TokenIsNineLowerCaseLetters) {
  std::string token = kShowModeToken;
  EXPECT_EQ(token.size(), 9u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }));
}

// ---------------------------------------------------------------- launcher

// The command interpreter the launcher runs, for these tests: a tiny shell
// script that records how it was called and what the batch file held, makes
// the copy of the player as the batch's copy line would, and fails.
const char kFakeInterpreter[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > interpreter-args\n"
    "cp \"$2\" batch-as-run\n"
    "echo player > vemomuz.exe\n"
    "exit 3\n";

class LauncherTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    const char* old = std::getenv("COMSPEC");
    had_comspec_ = old != nullptr;
    if (old) old_comspec_ = old;
  }
  void TearDown() override {
    if (had_comspec_)
      setenv("COMSPEC", old_comspec_.c_str(), 1);
    else
      unsetenv("COMSPEC");
    DisplayTest::TearDown();
  }
  void use_fake_interpreter(const TempDir& dir) {
    dir.write("fake-command", std::string(kFakeInterpreter));
    std::string path = dir.path() + "/fake-command";
    chmod(path.c_str(), 0755);
    setenv("COMSPEC", path.c_str(), 1);
  }
  // Runs the launcher; returns the status it ended with.
  int launch(std::string* printed) {
    StdoutCapture out;
    int status = -1;
    try {
      run_launcher();
    } catch (const ProcessEnded& e) {
      status = e.status;
    }
    *printed = out.take();
    return status;
  }

 private:
  bool had_comspec_ = false;
  std::string old_comspec_;
};

std::string file_text(const std::string& name) {
  auto bytes = read_file(name);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(LauncherTest, WritesTheFiveBatchLinesWithCrLf) {
  TempDir dir;
  use_fake_interpreter(dir);
  std::string printed;
  launch(&printed);
  EXPECT_EQ(file_text("batch-as-run"),
            std::string("@echo off\r\n"
                        "copy vemodata.69 vemomuz.exe\r\n"
                        "vemomuz.exe vemodata.911\r\n"
                        "vemo.exe ") +
                kShowModeToken +
                "\r\n"
                "vemomuz.exe\r\n");
  // $COMSPEC /c vemoooh!.bat, as DOS's system() runs a command line.
  EXPECT_EQ(file_text("interpreter-args"), "/c\nvemoooh!.bat\n");
}

TEST_F(LauncherTest, CleansUpAndSaysGoodbyeEvenWhenTheBatchFails) {
  TempDir dir;
  dir.write("vemodata.69", std::string("the player"));
  dir.write("vemodata.911", std::string("the music"));
  use_fake_interpreter(dir);
  std::string printed;
  int status = launch(&printed);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(printed, "Tanks for visaing VEMO!\n");
  EXPECT_FALSE(std::filesystem::exists("vemoooh!.bat"));
  EXPECT_FALSE(std::filesystem::exists("vemomuz.exe"));
  EXPECT_EQ(file_text("vemodata.69"), "the player");
  EXPECT_EQ(file_text("vemodata.911"), "the music");
  EXPECT_EQ(display_mode(), kModeText);
  EXPECT_EQ(bios_video_mode(), kModeText);
}

TEST_F(LauncherTest, BatchRunsInMode13hWithTheBiosByteSaying3) {
  // On a shared device the interpreter can look at the display while the
  // batch runs: the mode and the BIOS video-mode byte, read straight from
  // the device's shared memory.
  TempDir dir;
  auto* d = vemo::platform::create_device(vemo::platform::Clock::Virtual, vemo::platform::kSpeedNative);
  ASSERT_NE(d, nullptr);
  const auto offset = reinterpret_cast<const uint8_t*>(&d->mode) - reinterpret_cast<const uint8_t*>(d);
  ASSERT_EQ(&d->bios_mode, &d->mode + 1);
  const auto screen_at = reinterpret_cast<const uint8_t*>(&d->screen) - reinterpret_cast<const uint8_t*>(d);
  const std::string shm = "/dev/shm" + vemo::platform::device_name();
  dir.write("fake-command", "#!/bin/sh\nod -An -tu1 -j " + std::to_string(offset) + " -N2 " + shm +
                                " > display-during-batch\n"
                                "tail -c +" + std::to_string(screen_at + 1) + " " + shm +
                                " | head -c 64000 | tr -d '\\000' | wc -c >> display-during-batch\n");
  chmod((dir.path() + "/fake-command").c_str(), 0755);
  setenv("COMSPEC", (dir.path() + "/fake-command").c_str(), 1);
  screen_fill(0, 64000, 5);
  std::string printed;
  int status = launch(&printed);
  std::string seen = file_text("display-during-batch");
  vemo::platform::remove_device();
  unsetenv(vemo::platform::kDeviceEnv);
  vemo::platform::use_local_device();
  EXPECT_EQ(status, 0);
  // Mode 13h (19) with the BIOS byte 3, and not one visible byte left of
  // what was on the screen before the mode set.
  std::istringstream numbers(seen);
  int mode = -1, bios = -1, non_zero = -1;
  numbers >> mode >> bios >> non_zero;
  EXPECT_EQ(mode, 0x13) << seen;
  EXPECT_EQ(bios, 3) << seen;
  EXPECT_EQ(non_zero, 0) << seen;
}

TEST_F(LauncherTest, InterpreterThatCannotStartIsNoError) {
  TempDir dir;
  setenv("COMSPEC", (dir.path() + "/no-such-interpreter").c_str(), 1);
  std::string printed;
  EXPECT_EQ(launch(&printed), 0);
  EXPECT_EQ(printed, "Tanks for visaing VEMO!\n");
  EXPECT_FALSE(std::filesystem::exists("vemoooh!.bat"));
}

TEST_F(LauncherTest, BatchFileThatCannotBeCreatedStopsBeforeTheDisplay) {
  // Something in the batch file's place that cannot be opened for writing,
  // at once (a FIFO nobody reads is not waited on), and that is not the
  // launcher's to delete.
  struct Case {
    const char* what;
    const char* message;
  };
  const Case cases[] = {
      {"a directory", "Cannot create vemoooh!.bat: Is a directory\n"},
      {"a FIFO", "Cannot create vemoooh!.bat: not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    use_fake_interpreter(dir);
    if (std::string(c.what) == "a directory") {
      std::filesystem::create_directory("vemoooh!.bat");
    } else {
      ASSERT_EQ(mkfifo("vemoooh!.bat", 0644), 0);
    }
    const auto kind = std::filesystem::status("vemoooh!.bat").type();
    enter_graphics_mode();
    enter_text_mode();
    dac_write_index(0);
    dac_write_data(7);
    auto palette = palette_bytes();
    std::string printed;
    EXPECT_EQ(launch(&printed), 0);
    EXPECT_EQ(printed, c.message);
    EXPECT_EQ(std::filesystem::status("vemoooh!.bat").type(), kind) << "left as it was";
    EXPECT_FALSE(std::filesystem::exists("interpreter-args"));
    // The display was never touched: no mode set, no palette reload.
    EXPECT_EQ(display_mode(), kModeText);
    EXPECT_EQ(palette_bytes(), palette);
  }
}

TEST_F(LauncherTest, BatchFileThatCannotBeWrittenIsRemoved) {
  TempDir dir;
  use_fake_interpreter(dir);
  // Every write to /dev/full fails with "No space left on device".
  std::filesystem::create_symlink("/dev/full", "vemoooh!.bat");
  std::string printed;
  EXPECT_EQ(launch(&printed), 0);
  EXPECT_EQ(printed, "Cannot write vemoooh!.bat: No space left on device\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("vemoooh!.bat")));
  EXPECT_FALSE(std::filesystem::exists("interpreter-args"));
  EXPECT_EQ(display_mode(), kModeText);
}

// ---------------------------------------------------------------- show

// Records, in order, the files of one directory that are opened.
class OpenedFiles {
 public:
  explicit OpenedFiles(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenedFiles() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::vector<std::string> take() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0) names.emplace_back(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

std::vector<uint8_t> solid(uint8_t value) { return std::vector<uint8_t>(64000, value); }

// A palette of 8-bit components, different for every seed.
std::vector<uint8_t> palette_for(int seed) {
  std::vector<uint8_t> p(768);
  for (int i = 0; i < 768; ++i) p[i] = static_cast<uint8_t>(i * 7 + seed * 40);
  return p;
}

// The CRC a frame of the given picture has: 6-bit palette, then pixels.
std::string frame_crc(const std::vector<uint8_t>& pixels, const std::vector<uint8_t>& palette8) {
  std::vector<uint8_t> bytes;
  for (uint8_t v : palette8) bytes.push_back(static_cast<uint8_t>(v >> 2));
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  return crc32_hex(bytes.data(), bytes.size());
}

// A whole show directory: five pictures of one colour each, two animations
// of chunkless frames, a font, the raster block order and a script that is
// just the end marker.
void write_show(const TempDir& dir) {
  const char* pictures[] = {"vemodata.000", "vemodata.001", "vemodata.002", "vemodata.003", "vemodata.112"};
  for (int i = 0; i < 5; ++i) dir.write(pictures[i], vemo::fixtures::encode_pcx(solid(static_cast<uint8_t>(10 + i)), palette_for(i)));
  dir.write("vemodata.666", make_empty_fli(2, 1));
  dir.write("vemodata.347", make_empty_fli(1, 2));
  dir.write("vemodata.007", std::vector<uint8_t>(2 * kFontHalfBytes, 0));
  dir.write("vemodata.004", vemo::fixtures::block_order_raster());
  dir.write("vemodata.008", std::string("\xAB\xAB\xAB\xAB\r\n"));
}

struct FrameRecord {
  std::vector<std::string> crcs;
  std::vector<uint8_t> modes;
};

void record_frame(const vemo::platform::DeviceState& d, void* user) {
  auto* rec = static_cast<FrameRecord*>(user);
  std::vector<uint8_t> bytes(d.palette, d.palette + 768);
  bytes.insert(bytes.end(), d.screen, d.screen + 64000);
  rec->crcs.push_back(crc32_hex(bytes.data(), bytes.size()));
  rec->modes.push_back(d.mode);
}

class ShowTest : public vemo::testkit::DisplayTest {
 protected:
  void TearDown() override {
    set_show_allocator(nullptr);
    DisplayTest::TearDown();
  }
  // Runs the show phase; the status it ended with, or -1 when it returned.
  int run(std::string* printed) {
    StdoutCapture out;
    int status = -1;
    try {
      run_show();
    } catch (const ProcessEnded& e) {
      status = e.status;
    }
    *printed = out.take();
    return status;
  }
};

TEST_F(ShowTest, FinaleHoldsTheLastPicture170RetracesInMode13h) {
  TempDir dir;
  write_show(dir);
  FrameRecord rec;
  vemo::platform::set_retrace_observer(record_frame, &rec);
  std::string printed;
  EXPECT_EQ(run(&printed), -1);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(display_mode(), kMode13h);
  EXPECT_EQ(bios_video_mode(), kModeText);
  auto screen = visible_screen();
  EXPECT_EQ(screen, solid(11));
  const std::string last = frame_crc(solid(11), palette_for(1));
  ASSERT_GE(rec.crcs.size(), 170u);
  // The last 170 retraces show the final picture, the one before them the
  // title: the finale's hold is exactly 170.
  auto first_of_last = std::find_if(rec.crcs.rbegin(), rec.crcs.rend(), [&](const std::string& c) { return c != last; });
  EXPECT_EQ(first_of_last - rec.crcs.rbegin(), 170);
  EXPECT_EQ(*first_of_last, frame_crc(solid(14), palette_for(4)));
}

TEST_F(ShowTest, IntroHoldsEachPicture70RetracesThenDissolvesTheTitle) {
  TempDir dir;
  write_show(dir);
  FrameRecord rec;
  vemo::platform::set_retrace_observer(record_frame, &rec);
  std::string printed;
  ASSERT_EQ(run(&printed), -1);
  // Count the frames of each picture in runs, in order.
  const std::string p3 = frame_crc(solid(13), palette_for(3));
  const std::string p2 = frame_crc(solid(12), palette_for(2));
  const std::string p0 = frame_crc(solid(10), palette_for(0));
  const std::string title = frame_crc(solid(14), palette_for(4));
  std::vector<std::pair<std::string, int>> runs;
  for (const auto& c : rec.crcs) {
    if (!runs.empty() && runs.back().first == c)
      ++runs.back().second;
    else
      runs.push_back({c, 1});
  }
  std::vector<std::pair<std::string, int>> holds;
  for (const auto& r : runs)
    if (r.first == p3 || r.first == p2 || r.first == p0) holds.push_back(r);
  ASSERT_EQ(holds.size(), 3u);
  EXPECT_EQ(holds[0], std::make_pair(p3, 70));
  EXPECT_EQ(holds[1], std::make_pair(p2, 70));
  EXPECT_EQ(holds[2], std::make_pair(p0, 70));
  // The dissolve: 100 retraces ending on the whole title, the 99 before it
  // each a little more of it.
  auto title_at = std::find(rec.crcs.begin(), rec.crcs.end(), title) - rec.crcs.begin();
  ASSERT_GE(title_at, 99);
  std::vector<std::string> dissolve(rec.crcs.begin() + title_at - 99, rec.crcs.begin() + title_at + 1);
  EXPECT_EQ(std::set<std::string>(dissolve.begin(), dissolve.end()).size(), 100u);
  EXPECT_EQ(rec.crcs.size() - static_cast<size_t>(title_at) - 1, 170u);
  // Each hold is followed by its animation: the player sets mode 13h (a
  // blank screen in the default palette) and waits its speed after each
  // chunkless frame, 2 x 1 for "vemodata.666", 1 x 2 for "vemodata.347".
  std::vector<uint8_t> default_palette8;
  for (uint8_t v : kDefaultPalette) default_palette8.push_back(static_cast<uint8_t>(v << 2));
  const std::string blank = frame_crc(solid(0), default_palette8);
  ASSERT_EQ(rec.crcs.size(), 3u * 70 + 2 + 2 + 2 + 100 + 170);
  for (size_t at : {70, 71, 142, 143, 214, 215}) EXPECT_EQ(rec.crcs[at], blank) << "frame " << at;
  EXPECT_EQ(title_at, 3 * 70 + 6 + 99);
}

TEST_F(ShowTest, OpensItsFilesInOrder) {
  TempDir dir;
  write_show(dir);
  OpenedFiles opened(dir.path());
  ASSERT_TRUE(opened.ok());
  std::string printed;
  ASSERT_EQ(run(&printed), -1);
  auto names = opened.take();
  // Start-up: font, block order, script. Then the intro's seven files, and
  // the finale's picture.
  const std::vector<std::string> expected = {"vemodata.007", "vemodata.004", "vemodata.008", "vemodata.003",
                                             "vemodata.666", "vemodata.002", "vemodata.666", "vemodata.000",
                                             "vemodata.347", "vemodata.112", "vemodata.001"};
  EXPECT_EQ(names, expected);
}

// Each file the show phase opens, missing: the show ends in text mode with
// its line, having opened only the files before it. The font and the block
// order are tested at start-up (their own line, before the script and
// before mode 13h); the script, also before mode 13h, and the pictures name
// themselves.
TEST_F(ShowTest, AMissingFileEndsTheShowWhereItIsOpened) {
  const std::vector<std::string> order = {"vemodata.007", "vemodata.004", "vemodata.008", "vemodata.003",
                                          "vemodata.666", "vemodata.002", "vemodata.666", "vemodata.000",
                                          "vemodata.347", "vemodata.112", "vemodata.001"};
  struct Case {
    const char* name;
    bool start_up;  // before mode 13h: no retrace has passed
    const char* printed;
  } cases[] = {
      {"vemodata.007", true, "Go away you svedu!\n"},
      {"vemodata.004", true, "Go away you svedu!\n"},
      {"vemodata.008", true, "Cannot open vemodata.008: No such file or directory\n"},
      {"vemodata.003", false, "Cannot open vemodata.003: No such file or directory\n"},
      {"vemodata.002", false, "Cannot open vemodata.002: No such file or directory\n"},
      {"vemodata.000", false, "Cannot open vemodata.000: No such file or directory\n"},
      {"vemodata.112", false, "Cannot open vemodata.112: No such file or directory\n"},
      {"vemodata.001", false, "Cannot open vemodata.001: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vemo::platform::use_local_device();
    TempDir dir;
    write_show(dir);
    std::filesystem::remove(c.name);
    OpenedFiles opened(dir.path());
    ASSERT_TRUE(opened.ok());
    std::string printed;
    EXPECT_EQ(run(&printed), 0);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(display_mode(), kModeText);
    EXPECT_EQ(bios_video_mode(), kModeText);
    if (c.start_up) {
      EXPECT_EQ(retrace_count(), 0u);
    }
    const std::vector<std::string> before(order.begin(), std::find(order.begin(), order.end(), c.name));
    EXPECT_EQ(opened.take(), before);
  }
}

TEST_F(ShowTest, ShortResourceFilesGoOn) {
  TempDir dir;
  write_show(dir);
  dir.write("vemodata.007", std::vector<uint8_t>(1000, 0));      // far below 2 x 64736
  auto order = vemo::fixtures::block_order_raster();
  dir.write("vemodata.004", std::vector<uint8_t>(order.begin(), order.begin() + 20));
  std::string printed;
  EXPECT_EQ(run(&printed), -1);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(display_mode(), kMode13h);
  EXPECT_EQ(visible_screen(), solid(11));
}

TEST_F(ShowTest, ScriptLengthIsWhatWasRead) {
  struct Case {
    const char* rule;
    size_t bytes;
    uint32_t length;
  };
  const Case cases[] = {
      {"a short script is read whole", 6, 6},
      {"a script of exactly the buffer's size is read whole", 20480, 20480},
      {"a longer script is cut at the buffer's size", 30000, 20480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    write_show(dir);
    std::string script(c.bytes, 'x');
    script.replace(0, 6, "\xAB\xAB\xAB\xAB\r\n");
    dir.write("vemodata.008", script);
    std::string printed;
    EXPECT_EQ(run(&printed), -1);
    EXPECT_EQ(script_length, c.length);
    EXPECT_EQ(std::string(ScriptText, ScriptText + 6), "\xAB\xAB\xAB\xAB\r\n");
  }
}

// An allocator that hands out up to `budget` blocks and records their sizes.
std::vector<size_t> g_sizes;
int g_budget = 0;
void* counting_allocator(size_t bytes) {
  g_sizes.push_back(bytes);
  if (g_budget-- <= 0) return nullptr;
  return std::calloc(1, bytes);
}

TEST_F(ShowTest, BuffersAreAllocatedInOrder) {
  TempDir dir;
  write_show(dir);
  g_sizes.clear();
  g_budget = 5;
  set_show_allocator(counting_allocator);
  std::string printed;
  EXPECT_EQ(run(&printed), -1);
  EXPECT_EQ(g_sizes, (std::vector<size_t>{64000, 2000, 20480, 64736, 64736}));
}

TEST_F(ShowTest, AnyFailedAllocationPrintsBothMemoryLines) {
  const std::string message =
      "Nou mem\xc3\xb6ri, juu niid 2 gigs of memory free\n"
      "Och samma po svenska: Du har ingen minne, so jag ska exitta nu\n";
  for (int fails_at = 0; fails_at < 5; ++fails_at) {
    SCOPED_TRACE(fails_at);
    TempDir dir;
    write_show(dir);
    OpenedFiles opened(dir.path());
    g_sizes.clear();
    g_budget = fails_at;
    set_show_allocator(counting_allocator);
    std::string printed;
    EXPECT_EQ(run(&printed), 0);
    EXPECT_EQ(printed, message);
    EXPECT_EQ(display_mode(), kModeText);
    // All five are asked for before the test, and no file is opened.
    EXPECT_EQ(g_sizes.size(), 5u);
    EXPECT_EQ(opened.take(), std::vector<std::string>{});
  }
}

}  // namespace
