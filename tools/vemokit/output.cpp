#include "output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "image.h"

namespace vemo::kit {

namespace {

// The files a command has half written, for a signal to remove: a few at a
// time at most (an output, the copy of standard input), held in fixed
// buffers that the handler reads without taking a lock or allocating.
constexpr int kSideSlots = 8;
char side_names[kSideSlots][PATH_MAX];
volatile sig_atomic_t side_used[kSideSlots];

int hold_side_file(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSideSlots; ++i) {
    if (side_used[i]) continue;
    std::memcpy(side_names[i], name.c_str(), name.size() + 1);
    side_used[i] = 1;
    return i;
  }
  return -1;
}

void release_side_file(int slot) {
  if (slot >= 0) side_used[slot] = 0;
}

void remove_side_files(int signal_number) {
  for (int i = 0; i < kSideSlots; ++i)
    if (side_used[i]) unlink(side_names[i]);
  // Then end as the signal would have ended the command.
  std::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

void install_signal_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    sigaction(s, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // a command run in the background keeps ignoring it
    struct sigaction act {};
    act.sa_handler = remove_side_files;
    sigemptyset(&act.sa_mask);
    sigaction(s, &act, nullptr);
  }
}

struct Identity {
  dev_t dev;
  ino_t ino;
  std::string name;
};
std::vector<Identity> inputs;
std::string stdin_copy;
int stdin_slot = -1;
mode_t new_file_mode = 0644;
// The most of a pipe given as standard input that is kept (a video, say).
constexpr uint64_t kMaxStdinBytes = 1ull << 30;

// The signals that end a command held back for a moment: a file created
// is among those a signal removes before the signal can come.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// A side file of ours: created here, removed on every failure and signal.
class SideFile {
 public:
  explicit SideFile(std::string pattern) : name_(std::move(pattern)) {
    SignalsHeld held;
    fd_ = mkostemp(name_.data(), O_CLOEXEC);  // O_CREAT|O_EXCL: never a link or a file already there
    if (fd_ < 0) return;
    slot_ = hold_side_file(name_);
    if (slot_ < 0) {
      // No room to be found by a signal: not written at all rather than
      // perhaps left behind.
      close(fd_);
      unlink(name_.c_str());
      fd_ = -1;
      errno = ENAMETOOLONG;
    }
  }
  ~SideFile() {
    if (fd_ >= 0) close(fd_);
    if (!kept_ && slot_ >= 0) unlink(name_.c_str());
    release_side_file(slot_);
  }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Closes it, with the error of the last writes, if any.
  bool close_file() {
    int fd = std::exchange(fd_, -1);
    return close(fd) == 0;
  }
  void keep() { kept_ = true; }
  // Its place among the files a signal removes, handed to the caller.
  int take_slot() { return std::exchange(slot_, -1); }

 private:
  std::string name_;
  int fd_ = -1;
  int slot_ = -1;
  bool kept_ = false;
};

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string lower_extension(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = base.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Extensions that name a kind of file, and what they name.
const char* named_kind(const std::string& ext) {
  static const std::pair<const char*, const char*> known[] = {
      {"png", "a PNG picture"},       {"apng", "a PNG animation"},    {"gif", "a GIF picture"},
      {"jpg", "a JPEG picture"},      {"jpeg", "a JPEG picture"},     {"bmp", "a BMP picture"},
      {"webp", "a WebP picture"},     {"tif", "a TIFF picture"},      {"tiff", "a TIFF picture"},
      {"tga", "a TGA picture"},       {"ppm", "a PPM picture"},       {"avif", "an AVIF picture"},
      {"heic", "a HEIC picture"},     {"svg", "an SVG drawing"},      {"ico", "an icon"},
      {"pcx", "a PCX picture"},       {"fli", "an FLI animation"},    {"flc", "an FLC animation"},
      {"mp4", "a video"},             {"mkv", "a video"},             {"webm", "a video"},
      {"avi", "a video"},             {"mov", "a video"},             {"mpg", "a video"},
      {"ttf", "a TrueType font"},     {"otf", "an OpenType font"},    {"woff", "a web font"},
      {"txt", "a text"},              {"md", "a text"},               {"html", "a web page"},
      {"xm", "a module"},             {"mod", "a module"},            {"it", "a module"},
      {"s3m", "a module"},            {"wav", "a sound"},             {"mp3", "a sound"},
      {"ogg", "a sound"},             {"flac", "a sound"},            {"exe", "a program"},
  };
  for (const auto& [e, what] : known)
    if (ext == e) return what;
  return nullptr;
}

// What each kind of output is called, and the extension it is given.
struct KindName {
  const char* what;
  const char* extension;  // "" for the show's own names (vemodata.NNN) alone
};

KindName kind_name(OutputKind kind) {
  switch (kind) {
    case OutputKind::pcx: return {"a PCX picture", "pcx"};
    case OutputKind::fli: return {"an FLI animation", "fli"};
    case OutputKind::png: return {"a PNG picture", "png"};
    case OutputKind::block_order: return {"the block order", ""};
    case OutputKind::script: return {"the page script", "txt"};
    case OutputKind::font: return {"the glyph font", ""};
    case OutputKind::directory: return {"a directory", ""};
  }
  return {"a file", ""};
}

}  // namespace

void begin_command() {
  install_signal_handlers();
  inputs.clear();
  end_command();
  mode_t mask = umask(022);
  umask(mask);
  new_file_mode = 0666 & ~mask;
}

void end_command() {
  if (stdin_slot >= 0) unlink(stdin_copy.c_str());
  release_side_file(std::exchange(stdin_slot, -1));
  stdin_copy.clear();
}

void note_input(const std::string& path) {
  struct stat st {};
  if (path == "-" || stat(path.c_str(), &st) != 0) return;
  // Standard input is named as the user gave it.
  inputs.push_back({st.st_dev, st.st_ino, path == stdin_copy ? "-" : path});
}

std::string input_file(const std::string& argument) {
  if (argument != "-") {
    note_input(argument);
    return argument;
  }
  if (!stdin_copy.empty()) throw Error("standard input (-) can be read only once");
  // A file given as standard input is read as itself (it can be read
  // again); only a pipe or a device is kept in a file first.
  struct stat st {};
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
    stdin_copy = "/dev/stdin";
    note_input(stdin_copy);
    return stdin_copy;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  SideFile copy(dir + "/vemokit-stdin-XXXXXX");
  if (copy.fd() < 0) throw Error("cannot keep standard input in " + dir + ": " + std::strerror(errno));
  char buf[1 << 16];
  uint64_t kept = 0;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(std::string("cannot read standard input: ") + std::strerror(errno));
    if (n == 0) break;
    kept += static_cast<uint64_t>(n);
    if (kept > kMaxStdinBytes)
      throw Error("standard input is over " + std::to_string(kMaxStdinBytes >> 20) +
                  " MiB, the most the kit keeps of it: give the file by its name");
    if (!write_all(copy.fd(), buf, static_cast<size_t>(n)))
      throw Error("cannot keep standard input in " + dir + ": " + std::strerror(errno));
  }
  if (!copy.close_file()) throw Error("cannot keep standard input in " + dir + ": " + std::strerror(errno));
  // Kept until the command ends, in a slot of its own so that a signal
  // still removes it.
  copy.keep();
  stdin_copy = copy.name();
  stdin_slot = copy.take_slot();
  note_input(stdin_copy);
  return stdin_copy;
}

void check_output(const std::string& path, OutputKind kind) {
  if (path == "-" && kind == OutputKind::directory) throw Error("the output is a directory, not standard output (-)");
  if (path == "-") return;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0)
    for (const Identity& in : inputs)
      if (in.dev == st.st_dev && in.ino == st.st_ino)
        throw Error(path +
                    (in.name == path ? " is"
                     : in.name == "-" ? " is what standard input (-) reads, and that is"
                                      : " is the file " + in.name + ", and that is") +
                    " an input of this command: it is not written over (name another output)");
  if (kind == OutputKind::directory) return;
  KindName want = kind_name(kind);
  std::string ext = lower_extension(path);
  if (ext.empty() || ext == want.extension) return;
  if (const char* named = named_kind(ext))
    throw Error(path + ": ." + ext + " names " + named + ", but the output is " + want.what +
                (*want.extension ? std::string(": name it .") + want.extension : std::string()) +
                (kind == OutputKind::fli ? " (the output comes first, or after -o)" : ""));
}

void write_output(const std::string& path, const std::vector<uint8_t>& bytes, OutputKind kind) {
  check_output(path, kind);
  if (path == "-") {
    if (isatty(1)) throw Error(std::string("not writing ") + kind_name(kind).what + " to a terminal: redirect it or give -o FILE");
    if (!write_all(1, bytes.data(), bytes.size()))
      throw Error(std::string("cannot write standard output: ") + std::strerror(errno));
    return;
  }
  write_whole_file(path, bytes.data(), bytes.size());
}

void write_whole_file(const std::string& path, const void* data, size_t size) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw Error("cannot write " + path + ": it names a directory");
  // (A name near the longest a directory takes is shortened for it.)
  SideFile side(dir + "." + base.substr(0, 200) + ".XXXXXX");
  auto fail = [&](int e) { return Error("cannot write " + path + ": " + std::strerror(e)); };
  if (side.fd() < 0) throw fail(errno);
  // The file gets the mode of the one it replaces, or that of a new file.
  struct stat st {};
  mode_t mode = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : new_file_mode;
  if (fchmod(side.fd(), mode) != 0 || !write_all(side.fd(), data, size)) throw fail(errno);
  if (!side.close_file()) throw fail(errno);
  if (rename(side.name().c_str(), path.c_str()) != 0) throw fail(errno);
  side.keep();
}

}  // namespace vemo::kit
