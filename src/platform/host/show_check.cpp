#include "platform/host/show_check.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef __EMSCRIPTEN__
#include <libopenmpt/libopenmpt.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file.h"

namespace vemo::platform {

namespace {

// Picks the branch in check_file and the advice in fix_for, so a new role needs a case in both.
// Player and music also turn a missing file from an error into a warning.
enum class Role { picture, animation, font, block_order, script, player, music };

struct DataFile {
  const char* name;
  Role role;
};

// The order here is the order of show_data_files() and of the reported problems.
const DataFile kFiles[] = {
    {"vemodata.000", Role::picture},     {"vemodata.001", Role::picture},   {"vemodata.002", Role::picture},
    {"vemodata.003", Role::picture},     {"vemodata.005", Role::picture},   {"vemodata.006", Role::picture},
    {"vemodata.112", Role::picture},     {"vemodata.666", Role::animation}, {"vemodata.347", Role::animation},
    {"vemodata.007", Role::font},        {"vemodata.004", Role::block_order}, {"vemodata.008", Role::script},
    {"vemodata.69", Role::player},       {"vemodata.911", Role::music},
};

constexpr uint64_t kFontBytes = 2 * 112 * 578;  // two halves of 112 glyphs
// A 320x200 screen has 40 columns and 25 rows of 8x8 blocks: 1000 pairs, 2000 bytes.
constexpr uint64_t kBlockOrderBytes = 2 * 1000;  // a column and a row for each 8x8 block
constexpr uint64_t kScriptCapacity = 20480;      // all of the script the show reads
// Must stay above kBlockOrderBytes, because the block order check looks for its pairs in the head
// alone.
constexpr size_t kHead = 4096;                   // what is read of each file

// What a name that is no regular file stands for.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The text follows a colon or stands in brackets inside a longer line, so it has no capital and no
// full stop.
const char* fix_for(Role r) {
  switch (r) {
    case Role::picture: return "make it with vemokit picture";
    case Role::animation: return "make it with vemokit animation";
    case Role::font: return "make it with vemokit font";
    case Role::block_order: return "make it with vemokit blockorder";
    case Role::script: return "make it with vemokit script";
    case Role::player: return "copy it from the bundled show";
    case Role::music: return "put a MOD, S3M, XM or IT module there";
  }
  return "";
}

// size is the length of the whole file, while bytes may hold far less, so length tests use size
// and header tests use bytes. The descriptor is not closed by this struct.
struct Head {
  uint64_t size = 0;
  std::vector<uint8_t> bytes;  // the first kHead bytes at most
  int fd = -1;
};

// Reads a little-endian word: bytes 40h 01h give 0140h, which is 320. A word that would run past
// the end reads as 0.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  return at + 1 < b.size() ? static_cast<uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

// The magic is a string literal, NUL bytes inside it included.
template <size_t N>
bool starts(const std::vector<uint8_t>& b, size_t at, const char (&magic)[N]) {
  // N counts the literal's closing NUL, so N - 1 bytes are compared.
  return b.size() >= at + N - 1 && std::memcmp(b.data() + at, magic, N - 1) == 0;
}

// What a file is by its first bytes, when it is one of the common kinds a
// user might put in place of a show's file; "" otherwise.
std::string common_kind(const std::vector<uint8_t>& b) {
  if (starts(b, 0, "\x89PNG")) return "a PNG picture";
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "a JPEG picture";
  if (starts(b, 0, "GIF8")) return "a GIF picture";
  if (starts(b, 0, "BM") && b.size() >= 26) return "a BMP picture";
  if (starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return "a WebP picture";
  if (starts(b, 0, "RIFF") && starts(b, 8, "WAVE")) return "a WAV sound";
  if (starts(b, 0, "RIFF") && starts(b, 8, "AVI ")) return "an AVI video";
  if (starts(b, 4, "ftyp")) return "an MP4 or QuickTime video";
  if (b.size() >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3) return "a Matroska or WebM video";
  if (starts(b, 0, "OggS")) return "an Ogg file";
  if (starts(b, 0, "ID3") || (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0)) return "an MP3 sound";
  if (starts(b, 0, "fLaC")) return "a FLAC sound";
  if (starts(b, 0, "II*") || starts(b, 0, "MM\0*")) return "a TIFF picture";
  if (starts(b, 0, "\x00\x01\x00\x00") || starts(b, 0, "OTTO") || starts(b, 0, "true")) return "a TrueType or OpenType font";
  if (starts(b, 0, "PK\x03\x04")) return "a ZIP archive";
  if (u16(b, 4) == 0xAF12) return "an FLC animation (AF12h)";
  if (u16(b, 4) == 0xAF11) return "an FLI animation";
  if (!b.empty() && b[0] == 0x0A && b.size() >= 128) return "a PCX picture";
  if (starts(b, 0, "\x7F" "ELF")) return "a program (ELF)";
  if (starts(b, 0, "MZ")) return "a DOS program";
  return "";
}

#ifndef __EMSCRIPTEN__
// libopenmpt's look at a header, loaded the first time a module is looked
// at: the library and the five it brings (MP3, Vorbis...) are not loaded by
// every program that checks a show, nor by every command of the kit. Null
// when it cannot be loaded (said once on stderr).
using ProbeHeader = decltype(&openmpt_probe_file_header);
ProbeHeader module_probe() {
  static const ProbeHeader probe = [] {
    const std::string name = "libopenmpt.so." + std::to_string(OPENMPT_API_VERSION_MAJOR);
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* symbol = library ? dlsym(library, "openmpt_probe_file_header") : nullptr;
    if (!symbol) std::fprintf(stderr, "vemo: the music is not checked: %s\n", dlerror());
    return reinterpret_cast<ProbeHeader>(symbol);
  }();
  return probe;
}
#endif

bool is_module(const Head& h) {
#ifdef __EMSCRIPTEN__
  // On the web page the music player itself says so when the show starts
  // the module (the page's line "music could not be loaded").
  return !h.bytes.empty();
#else
  // libopenmpt looks at the header alone: MOD, S3M, XM, IT and the rest.
  // Without it the music is taken as it is.
  ProbeHeader probe = module_probe();
  if (!probe) return true;
  int result = probe(OPENMPT_PROBE_FILE_HEADER_FLAGS_DEFAULT, h.bytes.data(), h.bytes.size(), h.size, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
  return result == OPENMPT_PROBE_FILE_HEADER_RESULT_SUCCESS;
#endif
}

// `shown` is the file's name as the directory has it (VEMODATA.002 for
// vemodata.002 from a DOS disk).
void check_file(const DataFile& f, const std::string& shown, const Head& h, std::vector<ShowProblem>& out) {
  auto problem = [&](Severity s, const std::string& what, bool with_fix = true) {
    out.push_back({s, f.name, shown + " " + what + (with_fix ? std::string(": ") + fix_for(f.role) : "")});
  };
  const std::string kind = common_kind(h.bytes);
  switch (f.role) {
    case Role::picture: {
      if (h.size < 128) return problem(Severity::error, h.size ? "is too short for a PCX picture" : "is empty");
      unsigned width = (u16(h.bytes, 8) - u16(h.bytes, 4) + 1) & 0xFFFF;
      unsigned height = (u16(h.bytes, 10) - u16(h.bytes, 6) + 1) & 0xFFFF;
      bool pcx = h.bytes[0] == 0x0A;
      if (!pcx && !kind.empty()) return problem(width == 320 && height == 200 ? Severity::warning : Severity::error,
                                                "is " + kind + ", not PCX");
      if (!pcx) return problem(width == 320 && height == 200 ? Severity::warning : Severity::error,
                               "is not a PCX picture");
      // The show refuses any picture whose header does not say 320x200.
      if (width != 320 || height != 200)
        return problem(Severity::error, "is a " + std::to_string(width) + "x" + std::to_string(height) +
                                            " picture, not 320x200: make it with vemokit picture --fit or --crop",
                       false);
      uint8_t marker = 0;
      if (h.size < 128 + 769 || pread(h.fd, &marker, 1, static_cast<off_t>(h.size - 769)) != 1 || marker != 0x0C)
        problem(Severity::warning, "has no 256-colour palette at its end");
      return;
    }
    case Role::animation:
      if (h.size < 128) return problem(Severity::error, h.size ? "is too short for an FLI animation" : "is empty");
      if (u16(h.bytes, 4) != 0xAF11)
        return problem(Severity::error, (kind.empty() ? std::string("is not an FLI animation") : "is " + kind + ", not FLI"));
      if (u16(h.bytes, 6) == 0) return problem(Severity::warning, "has no frames");
      if (uint64_t said = u16(h.bytes, 0) | uint64_t{u16(h.bytes, 2)} << 16; said > h.size)
        return problem(Severity::error, "is cut short: its header says " + std::to_string(said) +
                                            " bytes, the file has " + std::to_string(h.size));
      return;
    case Role::font:
      if (!kind.empty() && kind.find("font") != std::string::npos)
        return problem(Severity::warning, "is " + kind + ", not the show's 24x24 glyphs");
      if (h.size != kFontBytes)
        problem(Severity::warning, "is " + std::to_string(h.size) + " bytes, not " + std::to_string(kFontBytes) +
                                       (h.size < kFontBytes ? " (glyphs are missing)" : ""));
      return;
    case Role::block_order:
      if (h.size != kBlockOrderBytes) {
        problem(Severity::warning, "is " + std::to_string(h.size) + " bytes, not 2000 (a record for each block)");
        return;
      }
      for (size_t k = 0; k + 1 < h.bytes.size(); k += 2)
        if (h.bytes[k] >= 40 || h.bytes[k + 1] >= 25)
          return problem(Severity::warning, "names blocks outside the 40x25 grid");
      return;
    case Role::script: {
      if (!kind.empty()) return problem(Severity::warning, "is " + kind + ", not a page script");
      std::vector<uint8_t> text(std::min<uint64_t>(h.size, kScriptCapacity));
      if (!text.empty() && pread(h.fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) text.clear();
      static const uint8_t kEnd[] = {0xAB, 0xAB, 0xAB, 0xAB, '\r', '\n'};
      bool ended = std::search(text.begin(), text.end(), std::begin(kEnd), std::end(kEnd)) != text.end();
      if (!ended) problem(Severity::warning, "has no end marker in the 20480 bytes the show reads");
      return;
    }
    case Role::player:
      if (h.size == 0) problem(Severity::warning, "is empty: the show runs without music", false);
      return;
    case Role::music:
      if (h.size == 0) return problem(Severity::warning, "is empty, not a module: the show runs without music", false);
      if (!is_module(h))
        problem(Severity::warning,
                std::string("is ") + (kind.empty() ? "not a module" : kind + ", not a module") +
                    " (MOD, S3M, XM or IT): the show runs without music",
                false);
      return;
  }
}

}  // namespace

const char* severity_name(Severity s) { return s == Severity::error ? "error" : "warning"; }

const std::vector<std::string>& show_data_files() {
  // Built once, on the first call, so the returned reference stays good for later callers.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const DataFile& f : kFiles) n.emplace_back(f.name);
    return n;
  }();
  return names;
}

bool holds_show_data(const std::string& dir) {
  for (const DataFile& f : kFiles)
    if (find_dos_name(dir + "/" + f.name).match != DosName::missing) return true;
  return false;
}

std::vector<ShowProblem> quick_check_show(const std::string& dir) {
  std::vector<ShowProblem> out;
  const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (const DataFile& f : kFiles) {
    // The show finds its files as DOS does, in any case.
    const DosName found = find_dos_name(prefix + f.name);
    if (found.match == DosName::clash) {
      out.push_back({Severity::error, f.name,
                     std::string(f.name) + ": " + found.text + ", and the show opens none of them: keep one"});
      continue;
    }
    const std::string& path = found.path;
    const std::string shown = path.substr(prefix.size());
    const bool music = f.role == Role::player || f.role == Role::music;
    const Severity severity = music ? Severity::warning : Severity::error;
    const std::string consequence = music ? ": the show runs without music (" + std::string(fix_for(f.role)) + ")"
                                          : std::string(": ") + fix_for(f.role);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      // Only a name that is not there is missing; a loop of links or a
      // directory that may not be searched is said as what it is.
      const int e = errno;
      out.push_back({severity, f.name,
                     std::string(f.name) +
                         (e == ENOENT ? " is missing" : std::string(" cannot be read: ") + std::strerror(e)) +
                         consequence});
      continue;
    }
    // What is not a regular file the show and its player do not open (a
    // pipe would make them wait, a device never end); it is named here, and
    // nothing is read from it.
    if (!S_ISREG(st.st_mode)) {
      out.push_back({severity, f.name,
                     std::string(f.name) + " is " + kind_of(st.st_mode) + ", not a file the show opens" +
                         consequence});
      continue;
    }
    Head h;
    h.size = static_cast<uint64_t>(st.st_size);
    h.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (h.fd < 0) {
      out.push_back({Severity::error, f.name, shown + " cannot be read: " + std::strerror(errno)});
      continue;
    }
    h.bytes.resize(std::min<uint64_t>(h.size, kHead));
    ssize_t n = pread(h.fd, h.bytes.data(), h.bytes.size(), 0);
    h.bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    check_file(f, shown, h, out);
    close(h.fd);
  }
  return out;
}

}  // namespace vemo::platform
