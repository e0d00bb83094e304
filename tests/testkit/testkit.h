// Shared helpers for the unit tests: a fresh display device per test, a way
// to see a process end as a normal outcome, and small file fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vemo::testkit {

// Thrown by end_process while a DisplayTest runs: the show ended the process
// with this status.
struct ProcessEnded {
  int status;
};

// Every test of the show's code starts on a fresh local device (text mode,
// virtual clock, native speed, retrace 0), with end_process throwing
// ProcessEnded instead of exiting.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// A temporary directory that is the current directory while it lives;
// removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  void write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
  std::string old_cwd_;
};

// A stream over bytes in memory, opened "rb"-like; close with fclose.
std::FILE* memory_stream(const std::vector<uint8_t>& bytes);

// Reads a whole file; empty if it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// Captures what the code under test writes to standard output.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string take();  // ends the capture and returns the bytes

 private:
  int saved_fd_ = -1;
  std::FILE* file_ = nullptr;
  bool done_ = false;
};

// The visible 64000 bytes of Screen, read without charging any access.
std::vector<uint8_t> visible_screen();
// The 768 palette bytes (6-bit).
std::vector<uint8_t> palette_bytes();

// Stands in for the host while it lives: attaches to the device's frame ring
// as its consumer and, at every retrace, takes the frame just published (a
// repeat stands for the frame before, as the host reads it) and compares it
// with what Screen and the palette hold at that moment. Installs the retrace
// observer; make it after the test's device is in place.
class PublishedFrames {
 public:
  struct Retrace {
    uint64_t tick;
    uint32_t stale_pixels;   // visible bytes the published frame has wrong
    uint32_t stale_palette;  // palette bytes the published frame has wrong
    std::string pixels_crc;  // of the 64000 published pixels
  };
  PublishedFrames();
  ~PublishedFrames();
  PublishedFrames(const PublishedFrames&) = delete;
  PublishedFrames& operator=(const PublishedFrames&) = delete;
  const std::vector<Retrace>& retraces() const { return retraces_; }
  // One line for each retrace whose published frame is not the display as
  // it stood; empty when every frame was right.
  std::vector<std::string> stale() const;

 private:
  std::vector<uint8_t> pixels_, palette_;
  std::vector<Retrace> retraces_;
  std::vector<std::string> faults_;
};

// A program started by a test: its pid while it runs; what it wrote and how
// it ended once waited for.
struct Started {
  int pid = -1;
  std::string out_path, err_path;  // its standard output and error, in files
  std::vector<std::string> devices_before;  // the display devices in /dev/shm as it started
};
// Kills a started program that a failed assertion would leave running,
// unless the test saw it finish.
struct KillUnlessFinished {
  const Started& started;
  bool finished = false;
  ~KillUnlessFinished();
};
struct Finished {
  int status = -1;  // exit status, or 128 + signal when a signal ended it
  std::string out, err;
};

// Starts argv[0] (a path) with argv, in `cwd` when not empty, with the
// environment changed by `env` ("NAME=value" sets, "NAME" unsets).
// Standard output and error go to temporary files.
Started start_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::vector<std::string>& env = {});
// Waits for it (at most timeout_s seconds, then kills it and fails).
Finished finish_program(const Started& started, int timeout_s = 120);
// start_program and finish_program in one.
Finished run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                     const std::vector<std::string>& env = {}, int timeout_s = 120);

// The built program of the given name under the build tree, e.g.
// built("src/platform/vemo-play").
std::string built(const std::string& relative);

// A file of /proc/PID (its "environ", "cmdline", "stat"), whole, or nothing
// when it cannot be read. A process may end between the listing of /proc and
// the read, and then the read fails with ESRCH: that is an ordinary outcome
// here, never an error.
std::optional<std::string> read_proc(int pid, const std::string& name);

// True while a process with this pid exists and is not a zombie.
bool process_alive(int pid);

// True while the process with this pid runs as a process of the run whose
// host is `host`: it carries the run's device, which is named after the
// host. On a busy machine a pid is soon given to another process once its
// own has ended; that one does not count.
bool run_process_alive(int pid, int host);

// The pids of the processes whose current directory is `dir`.
std::vector<int> processes_in(const std::string& dir);

// Names in /dev/shm that start with the prefix.
std::vector<std::string> shm_names(const std::string& prefix);

// The display devices in /dev/shm that the process with this pid made:
// named after it, and not among `before` (shm_names("vemo-") taken before
// it started). A stale device that a long-dead process with the same pid
// left behind is not its own.
std::vector<std::string> devices_of(int pid, const std::vector<std::string>& before);
std::vector<std::string> devices_of(const Started& started);

// The shared corpus of real FLI and PCX files with what other decoders make
// of them. A clone of this repository alone does not have it beside it.
std::string corpus_dir();
// Empty when the corpus is here (its fli/ and pcx/ directories); otherwise
// one line saying what is missing.
std::string corpus_missing();
// True when the environment asks for the corpus (VEMO_REQUIRE_CORPUS=1, set
// by CI): then its absence fails the test instead of skipping it.
bool corpus_required();

// Runs a command line through /bin/sh and waits for it; returns its exit
// status (128 + N when signal N ended it, -1 when it could not be started)
// and, when `out` is given, everything it wrote to standard output.
int shell(const std::string& command, std::string* out = nullptr);

// The lines of a text (or of a text file: a frame log, say), without their
// line ends; a file that cannot be read has none.
std::vector<std::string> split_lines(const std::string& text);
std::vector<std::string> lines_of(const std::string& path);

// zlib CRC-32 as 8 lower-case hex digits.
std::string crc32_hex(const uint8_t* data, size_t size);

// Asks `done` again and again until it is true (then true) or timeout_s
// seconds have passed (then false): a test waits for the event it needs.
// The deadline is only there so that an event that never comes fails the
// test: it is generous, for a machine under load.
bool wait_until(const std::function<bool()>& done, int timeout_s = 60);

// An X display name (":N") that no server has: no socket and no lock, and
// far above the numbers the tests' own X servers take (each the lowest that
// is free). "" if none.
std::string unused_x_display();

}  // namespace vemo::testkit

// At the top of a test (or a fixture's SetUp) that needs the shared corpus:
// skips it with one line saying what is skipped and why when the corpus is
// absent, or fails it where the corpus is required.
#define VEMO_NEEDS_CORPUS(what)                                                             \
  do {                                                                                      \
    const std::string vemo_missing_ = ::vemo::testkit::corpus_missing();                    \
    if (!vemo_missing_.empty()) {                                                           \
      if (::vemo::testkit::corpus_required())                                               \
        FAIL() << vemo_missing_ << ", and VEMO_REQUIRE_CORPUS is set: " << (what);          \
      GTEST_SKIP() << vemo_missing_ << ": skipped " << (what);                              \
    }                                                                                       \
  } while (0)
