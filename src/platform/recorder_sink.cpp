// The recorder sink: frames into an ffmpeg process.
//
// Frames go down a pipe as a Matroska stream of raw 320x200 RGB pictures,
// each with the time of its retrace (the exact retrace rate, 25175000/359200
// a second). For the lossy formats a picture that repeats the one before is
// not sent again: the picture before is simply shown for longer, so the
// encoder does each picture once; the last picture is sent again at the
// run's last retrace, so that the file lasts as long as the show. ffmpeg
// encodes them into a directory of the recording's own beside the output
// (made for this run alone: nobody can put a link in its way), and is given
// every name as a file, never as a protocol or an option. At the end, when the
// music player left a WAV of the run, a second ffmpeg pass muxes it in (the
// audio padded or cut to the video's length); then the temporary file is
// read back with ffprobe and takes the output's name only when ffmpeg ended
// well, reported no error and the file holds every picture it was given and
// lasts the run. A failed or interrupted run leaves no half-written output.
// No wait for ffmpeg or ffprobe lasts for ever: each has a limit that grows
// with the work, and each gives up at once when the run is interrupted.
#include "platform/recorder_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/device.h"
#include "platform/process_name.h"
#include "platform/retrace.h"

namespace vemo::platform {
namespace {

std::string extension_of(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  for (char c : s) {
    if (c == ' ') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// A helper process started through a keeper of its own: the keeper forks
// the program, tells its pid, waits for it and writes its wait status down
// a pipe. The program is thus not our child, and nothing else that reaps
// our children (the host reaps the run's orphans) can take its status away.
// Keeper and program each live in a process group of their own, so a
// terminal's Ctrl+C reaches only the host, which decides what becomes of
// the recording, and the program with whatever it started can be ended at
// once. When the host is gone before the program ends (its end of the pipe
// closes), the keeper ends the program and empties and removes the
// directory the program was writing in, since nobody is left to publish
// what it holds.
struct Helper {
  pid_t keeper = -1;   // the keeper (a process group of its own)
  pid_t program = -1;  // the program, also its process group
  int input = -1;      // the program's standard input, when it takes one
  int status = -1;     // the keeper's report: the program's wait status
  int output = -1;     // the program's standard output, when kept (in memory)
  int errors = -1;     // the program's standard error (in memory)
};

struct HelperResult {
  bool known = false;  // the keeper reported the program's status
  int status = 0;      // the wait status
  std::string output, errors;
  std::string cut;     // why the wait was given up ("" when it was not)
};

// The signal the host took to end the run: once set, every wait of the
// recorder gives up at once.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

// How often a wait looks up to see whether the run was interrupted.
constexpr int kLookUpMs = 50;

std::string read_memory_file(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// Empties the directory and removes it, with system calls alone (the
// keeper is a fork of a process with threads).
void remove_directory_now(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
        const char* name = d->d_name;
        if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) unlinkat(fd, name, 0);
        at += d->d_reclen;
      }
    }
    close(fd);
  }
  rmdir(dir);
}

// Waits until fd is readable (or closed), the deadline passes or (when
// interruptible) the run is interrupted; true when it is readable.
bool wait_readable(int fd, int64_t deadline_ns, bool interruptible = true) {
  for (;;) {
    if (interruptible && g_interrupted) return false;
    int64_t left_ms = (deadline_ns - monotonic_ns()) / 1000000;
    if (left_ms <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int n = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left_ms, kLookUpMs)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // a read will tell
  }
}

// A helper in the background runs at a lower priority than the run (nice
// 10). The program writes its files in orphan_dir (when not empty), which
// its keeper removes if the host goes before the program ends.
bool start_helper(const std::vector<std::string>& args, bool with_input, bool keep_output,
                  const std::string& orphan_dir, Helper* h, std::string* error, bool background = false) {
  int in[2] = {-1, -1}, st[2] = {-1, -1};
  int out = keep_output ? memfd_create("helper-output", MFD_CLOEXEC) : -1;
  int err = memfd_create("helper-errors", MFD_CLOEXEC);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  auto close_all = [&] {
    for (int fd : {in[0], in[1], st[0], st[1], out, err, null_fd})
      if (fd >= 0) close(fd);
  };
  if ((with_input && pipe2(in, O_CLOEXEC) != 0) || pipe2(st, O_CLOEXEC) != 0 || (keep_output && out < 0) ||
      err < 0 || null_fd < 0) {
    *error = std::string("cannot start ") + args[0] + ": " + std::strerror(errno);
    close_all();
    return false;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* orphans = orphan_dir.empty() ? nullptr : orphan_dir.c_str();
  // Without the run's device in its environment: the host's end of a run
  // ends every process that carries it, and a helper started while the
  // show runs must outlive the show.
  const std::string device = std::string(kDeviceEnv) + "=";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, device.c_str(), device.size()) != 0) envp.push_back(*e);
  envp.push_back(nullptr);
  std::fflush(nullptr);
  // The keeper has a name of its own, so that what is sent to the host by
  // name spares it.
  pid_t keeper = fork_named("vemo-keeper");
  if (keeper < 0) {
    *error = std::string("cannot start ") + args[0] + ": " + std::strerror(errno);
    close_all();
    return false;
  }
  if (keeper == 0) {
    // The keeper: only async-signal-safe calls from here on.
    setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(sig, &ignore, nullptr);
    dup2(with_input ? in[0] : null_fd, STDIN_FILENO);
    dup2(keep_output ? out : null_fd, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    dup2(st[1], 3);
    close_range(4, ~0U, 0);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    pid_t program = fork();
    if (program == 0) {
      setpgid(0, 0);
      struct sigaction deflt {};
      deflt.sa_handler = SIG_DFL;
      sigemptyset(&deflt.sa_mask);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(sig, &deflt, nullptr);
      if (background) setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + 10);
      execvpe(argv[0], argv.data(), envp.data());
      dprintf(STDERR_FILENO, "cannot run %s: %s\n", argv[0], strerror(errno));
      _exit(127);
    }
    // First the program's pid (or the error that kept it from starting),
    // then its wait status.
    int started = program > 0 ? program : -errno;
    if (program > 0) setpgid(program, program);
    bool host_here = write(3, &started, sizeof started) == static_cast<ssize_t>(sizeof started);
    close(STDIN_FILENO);
    if (program < 0) _exit(0);
    int status = 0;
    // The program's end, or the host's: its end of the pipe closes.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    while (host_here && ended >= 0) {
      pollfd what[2] = {{ended, POLLIN, 0}, {3, 0, 0}};
      int n = poll(what, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || what[0].revents) break;
      if (what[1].revents & (POLLERR | POLLHUP)) host_here = false;
    }
    if (!host_here) kill(-program, SIGKILL);
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    int report[2] = {1, status};
    if (!host_here || write(3, report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
      if (orphans) remove_directory_now(orphans);  // the host is gone
    }
    _exit(0);
  }
  setpgid(keeper, keeper);
  if (with_input) close(in[0]);
  close(st[1]);
  close(null_fd);
  h->keeper = keeper;
  h->input = with_input ? in[1] : -1;
  h->status = st[0];
  h->output = out;
  h->errors = err;
  // The keeper tells the program's pid at once (also when the run is
  // being interrupted: the program can only be ended by its pid).
  int started = 0;
  ssize_t got = -1;
  if (wait_readable(st[0], monotonic_ns() + 10000000000LL, false))
    while ((got = read(st[0], &started, sizeof started)) < 0 && errno == EINTR) {
    }
  if (got == static_cast<ssize_t>(sizeof started) && started > 0) {
    h->program = started;
    return true;
  }
  if (got == static_cast<ssize_t>(sizeof started))
    *error = std::string("cannot start ") + args[0] + ": " + std::strerror(-started);
  else
    *error = std::string("cannot start ") + args[0] + ": its keeper did not answer";
  kill(keeper, SIGKILL);
  while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  for (int* fd : {&h->input, &h->status, &h->output, &h->errors})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  h->keeper = -1;
  return false;
}

// Ends the program at once (its work is not wanted, or it took too long).
void end_program_now(Helper* h) {
  if (h->program > 0) kill(-h->program, SIGKILL);
}

// Closes the helper's input, waits for it to end -- at most allowed_ns
// (none: as long as it takes); the program is ended when that passes, or
// when the run is interrupted -- and collects what it said.
HelperResult finish_helper(Helper* h, int64_t allowed_ns = -1, const std::string& name = "ffmpeg") {
  HelperResult r;
  if (h->input >= 0) close(h->input);
  h->input = -1;
  if (h->status >= 0) {
    int64_t deadline = allowed_ns < 0 ? INT64_MAX : monotonic_ns() + allowed_ns;
    if (!wait_readable(h->status, deadline)) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", allowed_ns / 1e9);
      r.cut = g_interrupted ? "the run was stopped while " + name + " was at work"
                            : name + " did not end in " + seconds + " s";
      end_program_now(h);
      // Once the program is gone its keeper reports at once; a keeper
      // that cannot (stopped) goes too.
      pollfd ended{h->status, POLLIN, 0};
      int64_t grace = monotonic_ns() + 2000000000LL;
      int n;
      do {
        n = poll(&ended, 1, static_cast<int>(std::max<int64_t>(0, (grace - monotonic_ns()) / 1000000)));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) kill(h->keeper, SIGKILL);
    }
    int report[2];
    size_t got = 0;
    while (got < sizeof report) {
      ssize_t n = read(h->status, reinterpret_cast<char*>(report) + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    r.known = got == sizeof report && report[0] == 1;
    r.status = report[1];
    close(h->status);
    h->status = -1;
  }
  if (h->keeper > 0) {
    // The keeper may already have been reaped by the host: that is all right.
    while (waitpid(h->keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    h->keeper = -1;
  }
  h->program = -1;
  r.output = read_memory_file(h->output);
  r.errors = read_memory_file(h->errors);
  for (int* fd : {&h->output, &h->errors})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  return r;
}

// Ends a helper at once (its work is not wanted).
void kill_helper(Helper* h) {
  end_program_now(h);
  finish_helper(h, 2000000000LL);
}

// The last line a program wrote, without its end of line.
std::string last_line(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n ");
  if (end == std::string::npos) return "";
  size_t begin = text.find_last_of('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, end - begin + 1);
}

// Why a helper's work cannot be trusted, or "" when it ended well and said
// no error.
std::string helper_failure(const std::string& name, const HelperResult& r) {
  if (!r.cut.empty()) return r.cut;
  std::string said = last_line(r.errors);
  std::string quoted = said.empty() ? "" : ": \"" + said + "\"";
  if (!r.known) return name + "'s exit status was lost" + quoted;
  if (WIFSIGNALED(r.status)) return name + " was ended by signal " + std::to_string(WTERMSIG(r.status)) + quoted;
  if (WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0)
    return name + " ended with status " + std::to_string(WEXITSTATUS(r.status)) + quoted;
  if (!said.empty()) return name + " reported an error" + quoted;
  return "";
}

// The formats a recording can be made in, by the output's extension.
struct Format {
  const char* extension;
  const char* video;  // the encoder's arguments
  const char* audio;  // the music's encoder's arguments
  bool lossless;
  // Every retrace is a frame of the file, repeated pictures too; otherwise a
  // picture is held until the next one comes.
  bool every_retrace;
};
// x264's fastest preset, tuned for flat areas and hard edges: half the
// encoder's time of "veryfast" on the default show, and without its
// deblocking filter the blocks stay sharp. No B-frames: a held picture
// would otherwise end the stream's decoding times before its last picture
// is shown, and the file would seem shorter than the show; without them it
// also encodes a little faster. One thread: the recording is encoded in
// segments side by side instead (see Segment), which takes less CPU than
// x264's threads for a shorter wall time, and the file is the same whatever
// the number of processors. AAC's fast coder: the music is encoded after
// the show ends, while the video's last segments are, and the default coder
// took longer than all of them.
constexpr const char* kH264 = "-c:v libx264 -preset ultrafast -tune animation -bf 0 -crf 16 -threads 1 -pix_fmt yuv420p";
constexpr Format kFormats[] = {
    {"mp4", kH264, "-c:a aac -aac_coder fast -b:a 192k", false, false},
    {"mov", kH264, "-c:a aac -aac_coder fast -b:a 192k", false, false},
    {"m4v", kH264, "-c:a aac -aac_coder fast -b:a 192k", false, false},
    {"mkv", "-c:v ffv1 -level 3", "-c:a flac", true, true},
};
constexpr const char* kFormatList = ".mp4, .mov or .m4v (H.264) or .mkv (lossless FFV1)";

const Format* format_of(const std::string& path) {
  std::string ext = extension_of(path);
  for (const Format& f : kFormats)
    if (ext == f.extension) return &f;
  return nullptr;
}

// The time of retrace n (counted from 0) in nanoseconds: n * 359200 / 25175000
// seconds, which is n * 14368000000 / 1007 ns, rounded.
int64_t retrace_ns(uint64_t n) { return static_cast<int64_t>((n * 14368000000ULL + 503) / 1007); }

// The encoder's time base: one retrace, so that every time stamp comes out
// as a whole number of retraces.
constexpr const char* kRetraceTimeBase = "1796/125875";

// The pictures' stream to ffmpeg: Matroska (EBML), as little of it as ffmpeg
// needs to read raw video with a time stamp on each picture. Every element
// is written with an eight-byte size; the segment's size is left unknown,
// since the stream is written as the show runs.
class PictureStream {
 public:
  static constexpr size_t kPictureBytes = 320 * 200 * 3;

  // The stream's head: the EBML header, the segment's start, its time scale
  // (one nanosecond) and the one video track of 320x200 RGB.
  static std::string head() {
    std::string ebml = uint_element("\x42\x86", 1) + uint_element("\x42\xF7", 1) + uint_element("\x42\xF2", 4) +
                       uint_element("\x42\xF3", 8) + element("\x42\x82", "matroska") +
                       uint_element("\x42\x87", 4) + uint_element("\x42\x85", 2);
    std::string out = element("\x1A\x45\xDF\xA3", ebml);
    out += std::string("\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12);  // the segment, size unknown
    out += element("\x15\x49\xA9\x66", uint_element("\x2A\xD7\xB1", 1));        // time scale: 1 ns
    std::string video = uint_element("\xB0", 320) + uint_element("\xBA", 200) +
                        element("\x2E\xB5\x24", std::string("RGB\x18", 4));  // 24-bit RGB
    std::string track = uint_element("\xD7", 1) + uint_element("\x73\xC5", 1) + uint_element("\x83", 1) +
                        element("\x86", "V_UNCOMPRESSED") +
                        uint_element("\x23\xE3\x83", static_cast<uint64_t>(retrace_ns(1))) +  // one retrace
                        element("\xE0", video);
    out += element("\x16\x54\xAE\x6B", element("\xAE", track));
    return out;
  }

  // What goes before a picture's bytes: a cluster of its own, whose time
  // is the picture's, holding one key frame block of track 1.
  static std::string picture_head(int64_t time_ns) {
    std::string time = uint_element("\xE7", static_cast<uint64_t>(time_ns));
    std::string block_head("\x81\x00\x00\x80", 4);  // track 1, at the cluster's time, a key frame
    std::string block = std::string("\xA3", 1) + size_field(block_head.size() + kPictureBytes) + block_head;
    return std::string("\x1F\x43\xB6\x75", 4) + size_field(time.size() + block.size() + kPictureBytes) + time +
           block;
  }

 private:
  static std::string size_field(uint64_t size) {
    std::string out(1, '\x01');
    for (int shift = 48; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
    return out;
  }
  static std::string element(const char* id, const std::string& data) {
    return std::string(id) + size_field(data.size()) + data;
  }
  static std::string uint_element(const char* id, uint64_t v) {
    std::string data;
    for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((v >> shift) & 0xFF);
    return element(id, data);
  }
};

constexpr int64_t kCountTimeoutNs = 20000000000;  // the longest the count of retraces may take
// What a helper may take for each picture, beyond the recorder's patience:
// to encode it (fifty a second, a slow machine's rate) or to copy or read
// it back.
constexpr int64_t kPictureNs = 20000000;
constexpr int64_t kCopyNs = 2000000;

const std::vector<std::string> kFfmpeg = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};

// A picture as the show left it: its mode, palette and pixels.
struct Picture {
  uint64_t serial;  // which picture of the run it is (its place may be reused)
  uint8_t mode;
  uint8_t palette[kPaletteBytes];
  uint8_t pixels[kVisibleBytes];
};

// A stretch of the recording encoded by an ffmpeg of its own, in parallel
// with the others: its pictures go down its pipe from a thread of its own,
// so that the show never waits for one encoder while another is idle.
struct Segment {
  uint64_t first = 0;  // the run's retrace its first picture is shown at
  uint64_t last = 0;   // the run's retrace of the last picture sent
  uint64_t sent = 0;   // the pictures sent
  std::string path;
  Helper encoder;
  std::thread writer;
  std::mutex mutex;
  std::condition_variable more;
  std::deque<std::pair<int64_t, std::shared_ptr<const Picture>>> queue;  // time stamps in ns from its start
  bool closed = false;                                                 // no more pictures come
  std::string write_error;  // why a picture could not be handed to ffmpeg
  bool collected = false;
};

// The pictures a segment holds (the last one held to the next segment's
// first is not counted): a fixed number, so that the same show always gives
// the same file. 250 is x264's own distance between key frames, so the key
// frame each segment starts with costs nothing more.
constexpr uint64_t kSegmentPictures = 250;

// How many segments are encoded at once, and how many segments' pictures
// may wait for their encoders: one single-threaded x264 a processor the run
// may use, at most kMostEncoders. Each encoder takes some 26 MiB and the
// pictures waiting for it 16 MiB, so that a recording takes at most about
// 400 MiB in all (the libraries the encoders share counted once) whatever
// the number of processors. The file does not depend on it.
constexpr unsigned kMostEncoders = 8;
unsigned parallel_segments() {
  cpu_set_t usable;
  long n = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<unsigned>(std::clamp(n, 1L, static_cast<long>(kMostEncoders)));
}

// The pictures of a recording, in memory of their own: a fixed number of
// places mapped once and never shared with the helpers' keepers, which are
// forks of this process. (A keeper sharing the recorder's heap would hold
// on to a copy of every page of it the recorder writes to afterwards, and
// each fork would copy the mappings of all the pictures waiting then.)
// A picture whose last holder lets it go gives its place back; when every
// place is taken, which the room for waiting pictures rules out, a picture
// comes from the heap.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  static std::shared_ptr<PicturePool> make(size_t places) {
    return std::shared_ptr<PicturePool>(new PicturePool(places));
  }
  ~PicturePool() {
    if (base_) munmap(base_, bytes_);
  }
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  std::shared_ptr<Picture> take() {
    Picture* place = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        place = free_.back();
        free_.pop_back();
      }
    }
    if (!place) return std::make_shared<Picture>();
    auto pool = shared_from_this();
    return std::shared_ptr<Picture>(place, [pool](Picture* p) { pool->give_back(p); });
  }

 private:
  explicit PicturePool(size_t places) {
    bytes_ = places * sizeof(Picture);
    void* base = bytes_ ? mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
    if (base == MAP_FAILED) return;  // every picture from the heap
    base_ = base;
    madvise(base_, bytes_, MADV_DONTFORK);
    auto* pictures = static_cast<Picture*>(base_);
    free_.reserve(places);
    for (size_t k = places; k-- > 0;) free_.push_back(pictures + k);
  }
  void give_back(Picture* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(p);
  }

  void* base_ = nullptr;
  size_t bytes_ = 0;
  std::mutex mutex_;
  std::vector<Picture*> free_;
};

// The RGB of a picture, the palette's six bits widened to eight.
void expand(const Picture& p, uint8_t* rgb) {
  uint8_t lut[256][3];
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) {
      uint8_t v = p.mode == 0x13 ? p.palette[i * 3 + c] : 0;
      lut[i][c] = static_cast<uint8_t>((v << 2) | (v >> 4));
    }
  for (int o = 0; o < 64000; ++o) {
    const uint8_t* c = lut[p.mode == 0x13 ? p.pixels[o] : 0];
    *rgb++ = c[0];
    *rgb++ = c[1];
    *rgb++ = c[2];
  }
}

// Writes both pieces down the pipe; false (and the reason in *error) when
// ffmpeg no longer takes them.
bool write_pieces(int fd, const void* a, size_t a_size, const void* b, size_t b_size, std::string* error) {
  iovec pieces[2] = {{const_cast<void*>(a), a_size}, {const_cast<void*>(b), b_size}};
  iovec* at = pieces;
  int left = b_size > 0 ? 2 : 1;
  while (left > 0) {
    ssize_t n = writev(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    auto done = static_cast<size_t>(n);
    for (; left > 0 && done >= at->iov_len; ++at, --left) done -= at->iov_len;
    if (left > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

// A segment's writer: the stream's head, then each picture as it comes;
// when ffmpeg stops taking them the rest are dropped (the reason is kept).
// The pipe is closed at the end, which ends ffmpeg's input.
void write_segment(Segment* seg, int fd, std::atomic<uint64_t>* queued, std::mutex* room_mutex,
                   std::condition_variable* room) {
  std::vector<uint8_t> rgb(PictureStream::kPictureBytes);
  uint64_t expanded = UINT64_MAX;  // the serial of the picture in rgb
  std::string head = PictureStream::head();
  bool taking = write_pieces(fd, head.data(), head.size(), nullptr, 0, &seg->write_error);
  for (;;) {
    std::pair<int64_t, std::shared_ptr<const Picture>> next;
    {
      std::unique_lock<std::mutex> lock(seg->mutex);
      seg->more.wait(lock, [&] { return !seg->queue.empty() || seg->closed; });
      if (seg->queue.empty()) break;
      next = std::move(seg->queue.front());
      seg->queue.pop_front();
    }
    if (taking) {
      if (next.second->serial != expanded) expand(*next.second, rgb.data());
      expanded = next.second->serial;
      std::string picture_head = PictureStream::picture_head(next.first);
      taking = write_pieces(fd, picture_head.data(), picture_head.size(), rgb.data(), rgb.size(), &seg->write_error);
    }
    next.second.reset();
    {
      std::lock_guard<std::mutex> lock(*room_mutex);
      --*queued;
    }
    room->notify_all();
  }
  close(fd);
}

class RecorderSink final : public FrameSink {
 public:
  RecorderSink(RecorderOptions options, const Format& format) : options_(std::move(options)), format_(format) {
    scale_ = options_.scale > 0 ? options_.scale : default_scale_for(options_.path);
    patience_ns_ = static_cast<int64_t>((options_.patience_s > 0 ? options_.patience_s : 30.0) * 1e9);
    // The lossless file has every retrace as a frame in one stream.
    segment_pictures_ = format_.every_retrace ? UINT64_MAX
                        : options_.segment_pictures > 0 ? options_.segment_pictures
                                                        : kSegmentPictures;
    parallel_ = parallel_segments();
    // Room for the pictures of every segment being encoded at once: a
    // quarter of a gigabyte at most.
    queue_room_ = format_.every_retrace ? 256 : parallel_ * std::min(segment_pictures_, kSegmentPictures);
    // The pictures waiting, the one held and the one coming in.
    pool_ = PicturePool::make(queue_room_ + 2);
  }

  ~RecorderSink() override {
    if (!finished_) abandon();
  }

  bool start(std::string* error) {
    // The destination is tried before the show starts: a recording that
    // cannot be written is refused at once, not after the whole show.
    g_interrupted = 0;
    struct stat st {};
    if (stat(options_.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      *error = "cannot record to " + options_.path + ": it is a directory";
      return false;
    }
    // Everything the recording writes until it is published goes in a
    // directory of its own beside the output, made for this run alone
    // (an unguessable name, no one else's to enter), so that nothing can
    // be written through a link put in its way.
    std::error_code ec;
    std::string parent = std::filesystem::absolute(options_.path, ec).parent_path().string();
    std::string dir = (parent.empty() ? std::string(".") : parent) + "/.vemo-record-XXXXXX";
    if (ec || mkdtemp(dir.data()) == nullptr) {
      *error = "cannot record to " + options_.path + ": " + (ec ? ec.message() : std::strerror(errno));
      return false;
    }
    work_dir_ = dir;
    temp_path_ = work_dir_ + "/out." + extension_of(options_.path);
    signal(SIGPIPE, SIG_IGN);  // a dead ffmpeg shows as a failed write, not a killed host
    // The tools the end of the recording needs are tried now, not after
    // the whole show.
    if (std::string cause = try_tools(); !cause.empty()) {
      *error = "cannot record to " + options_.path + ": " + cause;
      remove_work_dir();
      return false;
    }
    if (!start_segment(0, error)) {
      *error = "cannot record to " + options_.path + ": " + *error;
      remove_work_dir();
      return false;
    }
    if (options_.progress) {
      count_retraces();
      start_progress_line();
    }
    started_ns_ = monotonic_ns();
    return true;
  }

  bool frame(const Frame& f) override {
    // A repeated frame is the picture of the one before; so is a frame whose
    // writes left the picture as it was. Until a picture is held (the first
    // frame, or every frame of a run stopped before its first), each one is
    // new.
    bool changed = !held_ || (!f.repeat && !same_picture(f));
    if (g_interrupted && failure_.empty()) failure_ = "the run was stopped";
    // Once the recording has failed, the rest of the run is only counted.
    if (changed && failure_.empty() && segments_.back()->sent >= segment_pictures_) next_segment();
    if (changed && failure_.empty()) {
      auto p = pool_->take();
      p->serial = pictures_++;
      p->mode = f.mode;
      std::memcpy(p->palette, f.palette, kPaletteBytes);
      std::memcpy(p->pixels, f.pixels, kVisibleBytes);
      held_ = std::move(p);
    }
    if (failure_.empty() && (changed || format_.every_retrace)) send_picture(frames_);
    ++frames_;
    if (options_.progress) show_progress(false);
    return true;
  }

  bool failed() const override { return failed_; }

  void cut_short() override { cut_short_ = true; }

  // The file is published only when every ffmpeg ended well and said no
  // error, and each file read back holds every picture it was given and
  // lasts as long as it should.
  void finish() override {
    finished_ = true;
    if (options_.progress) show_progress(true);
    if (cut_short_ || g_interrupted) {
      give_up("the run was stopped before the show ended");
      return;
    }
    if (frames_ == 0 || !failure_.empty()) {
      give_up(frames_ == 0 ? "no frame came" : failure_);
      return;
    }
    // The last picture is held to the run's end.
    if (!close_segment(frames_)) {
      give_up(failure_);
      return;
    }
    // The music is encoded while the last segments are.
    Helper music;
    std::string music_path = work_dir_ + "/music." + extension_of(options_.path);
    std::string music_failure = start_music(music_path, &music);
    for (auto& seg : segments_) {
      std::string cause = collect(seg.get());
      if (!cause.empty()) {
        if (music.keeper > 0) kill_helper(&music);
        give_up(cause);
        return;
      }
    }
    bool with_music = false;
    if (music.keeper > 0) {
      // The music takes a fraction of its length to encode.
      music_failure = helper_failure("ffmpeg", finish_helper(&music, patience_ns_ + retrace_ns(frames_)));
      with_music = music_failure.empty();
    }
    std::string cause = g_interrupted ? "" : join(with_music ? music_path : "");
    if (!cause.empty() && with_music && !g_interrupted) {
      music_failure = cause;
      with_music = false;
      cause = join("");
    }
    if (g_interrupted) {
      give_up("the run was stopped before the recording was finished");
      return;
    }
    if (!music_failure.empty())
      std::fprintf(stderr, "vemo-play: could not add the music (%s); the video has no sound\n", music_failure.c_str());
    if (cause.empty() && std::rename(temp_path_.c_str(), options_.path.c_str()) != 0)
      cause = std::string("cannot name it: ") + std::strerror(errno);
    remove_work_dir();
    if (!cause.empty()) {
      fail(cause);
      return;
    }
    std::fprintf(stderr, "vemo-play: recorded %llu retraces (%.1f s of show) to %s\n",
                 static_cast<unsigned long long>(frames_), frames_ / kRetraceHz, options_.path.c_str());
  }

 private:
  void fail(const std::string& cause) {
    std::fprintf(stderr, "vemo-play: recording failed: %s; %s not written\n", cause.c_str(), options_.path.c_str());
    remove_work_dir();
    failed_ = true;
  }

  // Ends every helper, removes what they wrote and fails; a run
  // interrupted meanwhile says so whatever else went wrong.
  void give_up(const std::string& cause) {
    abandon();
    fail(g_interrupted && cause.rfind("the run was stopped", 0) != 0
             ? "the run was stopped before the recording was finished"
             : cause);
  }

  // Why ffmpeg or ffprobe cannot do their part, or "": each is run once.
  std::string try_tools() {
    Helper tools[2];
    const char* names[2] = {"ffmpeg", "ffprobe"};
    std::string cause;
    for (int i = 0; i < 2; ++i)
      if (!start_helper({names[i], "-hide_banner", "-version"}, false, true, "", &tools[i], &cause)) break;
    for (int i = 0; i < 2; ++i) {
      if (tools[i].keeper < 0) continue;
      HelperResult r = finish_helper(&tools[i], patience_ns_, names[i]);
      std::string failure = helper_failure(names[i], r);
      if (failure.empty() && r.output.find(names[i]) == std::string::npos)
        failure = std::string(names[i]) + " said nothing of its version";
      if (cause.empty() && !failure.empty()) cause = std::string(names[i]) + " cannot be run (" + failure + ")";
    }
    return cause;
  }

  // Removes the recording's directory with everything in it.
  void remove_work_dir() {
    if (work_dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
  }

  // A file's name as ffmpeg reads it: a file, never a protocol or an option.
  static std::string file_url(const std::string& path) { return "file:" + path; }

  std::string list_path() const { return work_dir_ + "/parts.list"; }

  std::string segment_path(size_t k) const {
    if (format_.every_retrace) return work_dir_ + "/video." + extension_of(options_.path);
    return work_dir_ + "/part" + std::to_string(k) + ".mp4";
  }

  // Starts the encoder of the segment whose first picture is shown at
  // retrace first.
  bool start_segment(uint64_t first, std::string* error) {
    auto seg = std::make_unique<Segment>();
    seg->first = first;
    seg->path = segment_path(segments_.size());
    std::vector<std::string> args = kFfmpeg;
    args.insert(args.end(), {"-f", "matroska", "-i", "pipe:0",
                             // Enlarged by whole factors, each VGA pixel a sharp block;
                             // 320x200 pixels filled a 4:3 monitor: each is 5:6 wide.
                             "-vf", scale_filter(),
                             // Each picture at its own time, counted in retraces.
                             "-fps_mode", "passthrough", "-enc_time_base", kRetraceTimeBase});
    for (const auto& a : split_words(format_.video)) args.push_back(a);
    if (!format_.every_retrace) args.insert(args.end(), {"-f", "mp4"});
    args.push_back(file_url(seg->path));
    Segment* s = seg.get();
    segments_.push_back(std::move(seg));
    // The video's encoders give way to the show, the music's rendering and
    // its encoder, which come one after the other while they work.
    if (!start_helper(args, true, false, work_dir_, &s->encoder, error, true)) {
      std::remove(s->path.c_str());
      segments_.pop_back();
      return false;
    }
    int fd = s->encoder.input;
    s->encoder.input = -1;  // the writer's from now on
    try {
      s->writer = std::thread(write_segment, s, fd, &queued_, &room_mutex_, &room_);
    } catch (const std::system_error& e) {
      // No thread to be had (a limit on processes, say).
      *error = std::string("cannot start the thread that feeds ffmpeg: ") + e.code().message();
      close(fd);
      kill_helper(&s->encoder);
      std::remove(s->path.c_str());
      segments_.pop_back();
      return false;
    }
    return true;
  }

  // The segment under way ends where the next one starts (at retrace end):
  // its last picture is held until then.
  // False when the picture could not be sent (failure_ says why).
  bool close_segment(uint64_t end) {
    Segment* seg = segments_.back().get();
    bool sent = seg->last + 1 >= end || send_picture(end - 1);
    std::lock_guard<std::mutex> lock(seg->mutex);
    seg->closed = true;
    seg->more.notify_all();
    return sent;
  }

  // The picture about to be held starts a segment of its own. The segments
  // whose encoders have ended are collected; when as many encoders as may
  // work at once are still at work, the show waits for one of them to end.
  void next_segment() {
    if (!close_segment(frames_)) return;
    size_t working = 0;
    for (auto& seg : segments_) {
      if (seg->collected || seg->encoder.status < 0) continue;
      pollfd ended{seg->encoder.status, POLLIN, 0};
      if (poll(&ended, 1, 0) <= 0) {
        ++working;
        continue;
      }
      if (std::string cause = collect(seg.get()); !cause.empty() && failure_.empty()) failure_ = cause;
    }
    // The show waits for the first of them to end, all the while they take
    // pictures: when none takes one for as long as the recorder's patience,
    // they are hung.
    uint64_t waiting = queued_;
    int64_t since = monotonic_ns();
    while (working >= parallel_ && failure_.empty()) {
      std::vector<pollfd> ends;
      std::vector<Segment*> at_work;
      for (auto& seg : segments_)
        if (!seg->collected && seg->encoder.status >= 0) {
          ends.push_back({seg->encoder.status, POLLIN, 0});
          at_work.push_back(seg.get());
        }
      if (ends.empty()) break;
      if (g_interrupted) {
        failure_ = "the run was stopped";
        break;
      }
      if (poll(ends.data(), ends.size(), kLookUpMs) > 0) {
        for (size_t k = 0; k < ends.size(); ++k) {
          if (!ends[k].revents) continue;
          if (std::string cause = collect(at_work[k]); !cause.empty() && failure_.empty()) failure_ = cause;
          --working;
        }
        waiting = queued_;
        since = monotonic_ns();
      } else if (queued_ < waiting) {
        waiting = queued_;
        since = monotonic_ns();
      } else if (monotonic_ns() - since > patience_ns_) {
        failure_ = "ffmpeg took no picture in " + seconds_text(patience_ns_ / 1e9, 1) + " s";
      }
    }
    std::string error;
    if (failure_.empty() && !start_segment(frames_, &error)) failure_ = error;
  }

  // Waits for a segment's encoder; why its file cannot be used, or "".
  // The file itself is read back once joined.
  std::string collect(Segment* seg) {
    if (seg->collected) return failures_[seg];
    seg->collected = true;
    {
      std::lock_guard<std::mutex> lock(seg->mutex);
      seg->closed = true;
      seg->more.notify_all();
    }
    // The encoder has the pictures still on their way to it, and its own
    // time for each, to end; the writer ends with it.
    HelperResult encoded = finish_helper(&seg->encoder, patience_ns_ + static_cast<int64_t>(seg->sent) * kPictureNs);
    if (seg->writer.joinable()) seg->writer.join();
    std::string cause = helper_failure("ffmpeg", encoded);
    if (cause.empty() && !seg->write_error.empty()) cause = "ffmpeg stopped taking frames (" + seg->write_error + ")";
    failures_[seg] = cause;
    return cause;
  }

  // The retrace the segment's last picture is shown until.
  uint64_t segment_end(const Segment* seg) const {
    for (size_t k = 0; k + 1 < segments_.size(); ++k)
      if (segments_[k].get() == seg) return segments_[k + 1]->first;
    return frames_;
  }

  // The held picture at retrace n, down the pipe of the segment under way.
  // When more pictures wait for their encoders than all of them can be
  // working on, the show waits.
  // No room for ever is a hung encoder: when none of them takes a picture
  // for as long as the recorder's patience, or the run is interrupted, the
  // picture is not sent (false, and failure_ says why).
  bool send_picture(uint64_t n) {
    Segment* seg = segments_.back().get();
    {
      std::unique_lock<std::mutex> lock(room_mutex_);
      if (!wait_while(lock, [&] { return queued_ >= queue_room_; })) return false;
      ++queued_;
    }
    {
      std::lock_guard<std::mutex> lock(seg->mutex);
      seg->queue.emplace_back(retrace_ns(n) - retrace_ns(seg->first), held_);
      seg->more.notify_all();
    }
    seg->last = n;
    ++seg->sent;
    ++sent_;
    return true;
  }

  // Waits, with room_mutex_ held by lock, as long as blocked() holds and the
  // encoders take pictures: when none of them takes one for as long as the
  // recorder's patience, or the run is interrupted, gives up (false, and
  // failure_ says why).
  template <typename Blocked>
  bool wait_while(std::unique_lock<std::mutex>& lock, Blocked blocked) {
    uint64_t waiting = queued_;
    int64_t since = monotonic_ns();
    while (blocked()) {
      if (g_interrupted) {
        failure_ = "the run was stopped";
        return false;
      }
      room_.wait_for(lock, std::chrono::milliseconds(kLookUpMs));
      if (queued_ < waiting) {
        waiting = queued_;
        since = monotonic_ns();
      } else if (monotonic_ns() - since > patience_ns_) {
        failure_ = "ffmpeg took no picture in " + seconds_text(patience_ns_ / 1e9, 1) + " s";
        return false;
      }
    }
    return true;
  }

  // Starts encoding the music the player left, if it did, to the file at
  // path; why it cannot be, or "".
  std::string start_music(const std::string& path, Helper* music) {
    struct stat st {};
    if (options_.audio_path.empty() || stat(options_.audio_path.c_str(), &st) != 0 || st.st_size <= 44) return "";
    std::vector<std::string> args = kFfmpeg;
    // Sample 0 of the music is retrace 0, and the video's first frame is
    // retrace 1: the music starts one retrace in. It is padded or cut to the
    // video's length.
    args.insert(args.end(), {"-ss", one_retrace_text(), "-i", file_url(options_.audio_path), "-map", "0:a:0", "-af",
                             "apad", "-t", duration_text()});
    for (const auto& a : split_words(format_.audio)) args.push_back(a);
    args.push_back(file_url(path));
    std::string error;
    if (!start_helper(args, false, false, work_dir_, music, &error)) return error;
    return "";
  }

  // The segments joined, with the music when there is some, into the
  // temporary file; why it cannot be published, or "".
  std::string join(const std::string& music_path) {
    // A lossless file alone is published as it is.
    if (segments_.size() == 1 && music_path.empty() && format_.lossless) {
      if (std::rename(segments_[0]->path.c_str(), temp_path_.c_str()) != 0)
        return std::string("cannot name it: ") + std::strerror(errno);
      return check_file(temp_path_, false, sent_, frames_);
    }
    std::vector<std::string> args = kFfmpeg;
    if (segments_.size() == 1) {
      args.insert(args.end(), {"-i", file_url(segments_[0]->path)});
    } else {
      std::string cause = write_list();
      if (!cause.empty()) return cause;
      args.insert(args.end(), {"-f", "concat", "-safe", "0", "-i", file_url(list_path())});
    }
    if (!music_path.empty()) args.insert(args.end(), {"-i", file_url(music_path)});
    args.insert(args.end(), {"-map", "0:v:0"});
    if (!music_path.empty()) args.insert(args.end(), {"-map", "1:a:0"});
    args.insert(args.end(), {"-c", "copy"});
    if (!format_.lossless) args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(file_url(temp_path_));
    Helper joiner;
    std::string cause;
    if (!start_helper(args, false, false, work_dir_, &joiner, &cause)) return cause;
    cause = helper_failure("ffmpeg", finish_helper(&joiner, patience_ns_ + static_cast<int64_t>(sent_) * kCopyNs));
    if (cause.empty()) cause = check_file(temp_path_, !music_path.empty(), sent_, frames_);
    if (!cause.empty()) std::remove(temp_path_.c_str());
    return cause;
  }

  // The list of segments for ffmpeg's concat reader, each with its length
  // in microseconds: times rounded from the run's start, so that no
  // rounding adds up over the segments.
  std::string write_list() {
    std::string text = "ffconcat version 1.0\n";
    auto us = [](uint64_t retrace) { return (retrace_ns(retrace) + 500) / 1000; };
    for (const auto& seg : segments_) {
      std::string name = seg->path.substr(seg->path.rfind('/') + 1);
      std::string quoted;
      for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      int64_t length = us(segment_end(seg.get())) - us(seg->first);
      char duration[64];
      std::snprintf(duration, sizeof duration, "%lld.%06lld", static_cast<long long>(length / 1000000),
                    static_cast<long long>(length % 1000000));
      text += "file '" + quoted + "'\nduration " + duration + "\n";
    }
    std::FILE* f = std::fopen(list_path().c_str(), "w");
    if (!f) return "cannot write " + list_path() + ": " + std::strerror(errno);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return "cannot write " + list_path() + ": " + std::strerror(errno);
    return "";
  }

  // Why the file at path cannot be published, or "" when it holds the
  // pictures it was given, lasts the retraces it should (and has the
  // music, when asked).
  std::string check_file(const std::string& path, bool with_audio, uint64_t pictures, uint64_t retraces) {
    Helper probe;
    std::string error;
    if (!start_helper({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                       "stream=codec_type,nb_read_packets,duration:format=duration", "-of", "csv=p=0",
                       file_url(path)},
                      false, true, work_dir_, &probe, &error))
      return "cannot read the file back: " + error;
    HelperResult r = finish_helper(&probe, patience_ns_ + static_cast<int64_t>(pictures) * kCopyNs, "ffprobe");
    if (std::string cause = helper_failure("ffprobe", r); !cause.empty())
      return "the written file cannot be read back (" + cause + ")";
    unsigned long long video = 0;
    double video_s = -1;  // the video's length, when the file tells it
    double file_s = -1;   // the file's (Matroska tells only that, in milliseconds)
    bool audio = false;
    for (size_t at = 0; at < r.output.size();) {
      size_t end = r.output.find('\n', at);
      if (end == std::string::npos) end = r.output.size();
      std::string line = r.output.substr(at, end - at);
      // "video,DURATION,PACKETS" (the duration "N/A" when the file does not tell it)
      if (line.rfind("video,", 0) == 0) {
        const char* duration = line.c_str() + 6;
        if (std::isdigit(static_cast<unsigned char>(*duration))) video_s = std::strtod(duration, nullptr);
        if (size_t comma = line.rfind(','); comma > 5) video = std::strtoull(line.c_str() + comma + 1, nullptr, 10);
      }
      if (line.rfind("audio,", 0) == 0) audio = true;
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) file_s = std::strtod(line.c_str(), nullptr);
      at = end + 1;
    }
    if (video != pictures)
      return "the written file holds " + std::to_string(video) + " of the " + std::to_string(pictures) + " frames";
    if (video_s < 0) video_s = file_s;
    if (video_s >= 0 && std::abs(video_s - retraces / kRetraceHz) > 0.5 / kRetraceHz)
      return "the written file lasts " + seconds_text(video_s) + " s, not " + seconds_text(retraces / kRetraceHz) +
             " s";
    if (with_audio && !audio) return "the written file has no sound";
    return "";
  }

  std::string scale_filter() const {
    if (scale_ == 1) return "setsar=5/6";
    return "scale=" + std::to_string(320 * scale_) + ":" + std::to_string(200 * scale_) + ":flags=neighbor,setsar=5/6";
  }

  static std::string seconds_text(double s, int decimals = 6) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, s);
    return buf;
  }

  // Whether the frame shows the picture last held: in text mode the monitor
  // shows black, so every text-mode frame shows the same.
  bool same_picture(const Frame& f) const {
    // A run stopped before its first frame holds no picture to compare with.
    if (!held_) return false;
    if (f.mode != held_->mode) return false;
    if (f.mode != 0x13) return true;
    return std::memcmp(f.palette, held_->palette, kPaletteBytes) == 0 &&
           std::memcmp(f.pixels, held_->pixels, kVisibleBytes) == 0;
  }

  static std::string one_retrace_text() { return seconds_text(1.0 / kRetraceHz); }

  // The video's length in seconds, to cut the padded audio at.
  std::string duration_text() const { return seconds_text(frames_ / kRetraceHz); }

  // The total for the progress line, from a run of the same show with no
  // sink; left unknown when that run says nothing or takes too long.
  void count_retraces() {
    if (options_.count_command.empty()) return;
    Helper count;
    std::string error;
    if (!start_helper(options_.count_command, false, true, "", &count, &error)) return;
    HelperResult r = finish_helper(&count, kCountTimeoutNs, "the count");
    const std::string said = "the run took ";
    if (size_t at = r.errors.rfind(said); at != std::string::npos && r.cut.empty() && r.known && WIFEXITED(r.status))
      total_ = std::strtoull(r.errors.c_str() + at + said.size(), nullptr, 10);
  }

  // On a terminal the progress line keeps the bottom row to itself: the
  // rows above scroll on their own, so whatever the show prints meanwhile
  // (its farewell, say) goes above the line and never into it.
  void start_progress_line() {
    winsize ws{};
    const char* term = std::getenv("TERM");
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row < 3 || !term || std::strcmp(term, "dumb") == 0) return;
    rows_ = ws.ws_row;
    // A free row at the bottom, the cursor just above it, then the
    // scrolling region (setting it moves the cursor, so it is kept).
    std::fprintf(stderr, "\n\033[1A\0337\033[1;%dr\0338", rows_ - 1);
  }

  // A line wider than the terminal would wrap, and the next one overwrite
  // only its last row: it is cut to the terminal's width, less the last
  // column (a character there wraps on some terminals). Characters are
  // counted, a UTF-8 sequence is kept whole.
  static std::string fit_to_terminal(std::string text) {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return text;
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (++characters == ws.ws_col) {
        text.resize(i);
        break;
      }
    }
    return text;
  }

  std::string progress_text() const {
    double elapsed = (monotonic_ns() - started_ns_) / 1e9;
    double rate = elapsed > 0 ? frames_ / elapsed : 0.0;
    char buf[256];
    if (total_ > 0) {
      uint64_t done = std::min(frames_, total_);
      double left = rate > 0 ? (total_ - done) / rate : 0.0;
      std::snprintf(buf, sizeof buf, "recording %s: %llu of %llu retraces, %d:%02d left", options_.path.c_str(),
                    static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                    static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    } else {
      double show_s = frames_ / kRetraceHz;
      std::snprintf(buf, sizeof buf, "recording %s: %llu retraces, %d:%04.1f of show, %.0f retraces/s",
                    options_.path.c_str(), static_cast<unsigned long long>(frames_), static_cast<int>(show_s) / 60,
                    show_s - 60 * (static_cast<int>(show_s) / 60), rate);
    }
    return buf;
  }

  void show_progress(bool last) {
    int64_t now = monotonic_ns();
    if (!last && now - last_progress_ns_ < 250000000) return;
    last_progress_ns_ = now;
    std::string text = fit_to_terminal(progress_text());
    if (rows_ == 0) {
      std::fprintf(stderr, "\r%s\033[K%s", text.c_str(), last ? "\n" : "");
    } else if (!last) {
      std::fprintf(stderr, "\0337\033[%d;1H\033[2K%s\0338", rows_, text.c_str());
    } else {
      // The whole screen scrolls again; the last line goes where the
      // show's output ended.
      std::fprintf(stderr, "\0337\033[r\0338\0337\033[%d;1H\033[2K\0338%s\n", rows_, text.c_str());
      rows_ = 0;
    }
  }

  // Ends every helper at once and removes what they wrote.
  void abandon() {
    for (auto& seg : segments_) {
      if (seg->collected) continue;
      end_program_now(&seg->encoder);
      {
        std::lock_guard<std::mutex> lock(seg->mutex);
        seg->closed = true;
        seg->more.notify_all();
      }
      finish_helper(&seg->encoder, 2000000000LL);
      if (seg->writer.joinable()) seg->writer.join();
      seg->collected = true;
    }
    remove_work_dir();
  }

  RecorderOptions options_;
  const Format& format_;
  int scale_ = 1;
  uint64_t segment_pictures_ = kSegmentPictures;
  unsigned parallel_ = 1;
  uint64_t queue_room_ = 1;
  std::string work_dir_;   // the recording's own directory beside the output, until it is published
  std::string temp_path_;  // the file to be published, in it
  int64_t patience_ns_ = 0;
  std::shared_ptr<PicturePool> pool_;     // where the pictures are kept
  std::shared_ptr<const Picture> held_;  // the picture shown now
  std::vector<std::unique_ptr<Segment>> segments_;
  std::map<const Segment*, std::string> failures_;  // why each collected segment cannot be used ("" when it can)
  std::string failure_;  // the first reason the recording cannot be published, found while it runs
  // The pictures waiting for their writers, and the wait for room among them.
  std::atomic<uint64_t> queued_{0};
  std::mutex room_mutex_;
  std::condition_variable room_;
  uint64_t frames_ = 0;  // the retraces recorded
  uint64_t sent_ = 0;    // the pictures handed to ffmpeg
  uint64_t pictures_ = 0;  // the pictures held so far
  uint64_t total_ = 0;   // the retraces of the whole run, when known
  int rows_ = 0;         // the terminal's rows while the progress line keeps the last one
  bool failed_ = false;
  bool finished_ = false;
  bool cut_short_ = false;
  int64_t started_ns_ = 0;
  int64_t last_progress_ns_ = 0;
};

}  // namespace

void interrupt_recordings() { g_interrupted = 1; }

unsigned recorder_encoders() { return parallel_segments(); }

int default_scale_for(const std::string& path) {
  // Lossy codecs halve the colour resolution; three times larger keeps every
  // VGA pixel's colour its own. Lossless files keep the frames as they are.
  const Format* format = format_of(path);
  return format && format->lossless ? 1 : 3;
}

std::unique_ptr<FrameSink> open_recorder_sink(const RecorderOptions& options, std::string* error) {
  const Format* format = format_of(options.path);
  if (!format) {
    *error = "cannot record to " + options.path + ": " +
             (extension_of(options.path) == "gif" ? std::string("a GIF cannot show 70 frames a second")
                                                  : std::string("not a format vemo-play records")) +
             "; record to " + kFormatList;
    return nullptr;
  }
  auto sink = std::make_unique<RecorderSink>(options, *format);
  if (!sink->start(error)) return nullptr;
  return sink;
}

}  // namespace vemo::platform
