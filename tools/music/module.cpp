#include "music/module.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>
#include <vector>

#include "music/wav.h"
#include "platform/file.h"

namespace vemo::music {

namespace {
// Far beyond any module of the era (and most since); a larger file is read no
// further than this, so that a wrong file cannot take the machine's memory.
constexpr size_t kMaxModuleBytes = size_t{64} << 20;
}  // namespace

void ModuleDeleter::operator()(openmpt::module* m) const { delete m; }

ModulePtr load_module(const std::string& path, std::string& error) {
  // A FIFO or a device in the music's place is refused, not waited on.
  const char* reason = "";
  std::FILE* in = platform::open_for_reading(path.c_str(), &reason);
  if (!in) {
    error = "cannot open " + path + ": " + reason;
    return nullptr;
  }
  std::vector<char> bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() > kMaxModuleBytes) {
      std::fclose(in);
      error = path + ": not a music module (larger than " + std::to_string(kMaxModuleBytes >> 20) + " MB)";
      return nullptr;
    }
  }
  bool failed = std::ferror(in);
  int read_errno = errno;
  std::fclose(in);
  if (failed) {
    error = "cannot read " + path + ": " + std::strerror(read_errno);
    return nullptr;
  }
  if (bytes.empty()) {
    error = path + ": not a music module (the file is empty)";
    return nullptr;
  }
  // libopenmpt's warnings about odd but playable files are not ours to show.
  std::ostringstream quiet;
  try {
    ModulePtr m(new openmpt::module(bytes, quiet));
    m->set_repeat_count(-1);
    // No dither: the same module gives the same samples on every run.
    m->ctl_set_integer("dither", 0);
    return m;
  } catch (const std::exception&) {
    error = path + ": not a music module";
    return nullptr;
  }
}

bool probe_module(const std::string& path, std::string& error) {
  const char* reason = "";
  std::FILE* in = platform::open_for_reading(path.c_str(), &reason);
  if (!in) {
    error = "cannot open " + path + ": " + reason;
    return false;
  }
  std::vector<uint8_t> head(openmpt::probe_file_header_get_recommended_size());
  size_t n = std::fread(head.data(), 1, head.size(), in);
  bool failed = std::ferror(in);
  int read_errno = errno;
  std::fseek(in, 0, SEEK_END);
  long size = std::ftell(in);
  std::fclose(in);
  if (failed) {
    error = "cannot read " + path + ": " + std::strerror(read_errno);
    return false;
  }
  if (n == 0) {
    error = path + ": not a music module (the file is empty)";
    return false;
  }
  if (size > 0 && static_cast<size_t>(size) > kMaxModuleBytes) {
    error = path + ": not a music module (larger than " + std::to_string(kMaxModuleBytes >> 20) + " MB)";
    return false;
  }
  // A file that tells a size smaller than what it gave (those of /proc
  // tell none) is probed on what it gave; the probe's own complaints are
  // the file's fault, not the player's.
  std::uint64_t file_size = std::max<std::uint64_t>(static_cast<std::uint64_t>(size > 0 ? size : 0), n);
  int result = openmpt::probe_file_header_result_failure;
  try {
    result = openmpt::probe_file_header(openmpt::probe_file_header_flags_default2, head.data(), n, file_size);
  } catch (const std::exception&) {
  }
  if (result != openmpt::probe_file_header_result_success) {
    error = path + ": not a music module";
    return false;
  }
  return true;
}

void render(openmpt::module& module, int16_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    size_t n = module.read_interleaved_stereo(kSampleRate, count - done, out + 2 * done);
    if (n == 0) break;
    done += n;
  }
  std::memset(out + 2 * done, 0, (count - done) * 2 * sizeof(int16_t));
}

}  // namespace vemo::music
