#include "web.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>
#include <vector>

#include "image.h"
#include "music/module.h"
#include "music/wav.h"

extern char** environ;

namespace vemo::kit {
namespace {

namespace fs = std::filesystem;

// The programs of the show are entry points of the page's module: each is a
// small file that names its entry (the page's interpreter reads it).
constexpr const char* kShowProgram = "vemo-entry vemo\n";
constexpr const char* kPlayerProgram = "vemo-entry vemomuz\n";
constexpr const char* kPlayerFile = "vemodata.69";
constexpr const char* kMusicFile = "vemodata.911";
constexpr const char* kPageFiles[] = {"vemo.js", "vemo.wasm", "vemo-page.js"};
constexpr const char* kTemplate = "index.html";
constexpr const char* kShowMarker = "<!--vemo-show-->";
// No module of a show runs this long before it loops.
constexpr double kMaxMusicSeconds = 20 * 60;

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path + ": " + std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) throw Error("cannot write " + path);
}

// A page made before has our program in it; only such a directory is replaced.
bool is_page(const fs::path& dir) { return fs::exists(dir / "vemo.wasm") && fs::exists(dir / kTemplate); }

// ffmpeg reads raw 16-bit stereo from a pipe and writes Ogg Opus.
class OpusEncoder {
 public:
  explicit OpusEncoder(const std::string& out) {
    int fds[2];
    if (pipe(fds) != 0) throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "s16le", "-ar", "44100",
                                     "-ac", "2", "-i", "pipe:0", "-c:a", "libopus", "-b:a", "128k", "-f", "ogg", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (rc != 0) {
      close(fds[1]);
      throw Error("cannot run ffmpeg: " + std::string(std::strerror(rc)) + " (install ffmpeg)");
    }
    fd_ = fds[1];
  }
  ~OpusEncoder() {
    if (fd_ >= 0) finish();
  }
  bool write(const int16_t* frames, size_t count) {
    const char* p = reinterpret_cast<const char*>(frames);
    size_t left = count * music::kChannels * sizeof(int16_t);
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }
  bool finish() {
    close(fd_);
    fd_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0)
      if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace

WebMusic render_web_music(const std::string& module_path, const std::string& out_path) {
  std::string error;
  music::ModulePtr once = music::load_module(module_path, error);
  if (!once) throw Error(error);
  // The player loops for ever: the first pass is rendered, and the page
  // plays it on from where libopenmpt's loop goes back to.
  once->set_repeat_count(0);
  OpusEncoder encoder(out_path);
  std::vector<int16_t> chunk(4096 * music::kChannels);
  int64_t frames = 0;
  const auto max_frames = static_cast<int64_t>(kMaxMusicSeconds * music::kSampleRate);
  bool ok = true;
  for (;;) {
    size_t n = once->read_interleaved_stereo(music::kSampleRate, 4096, chunk.data());
    if (n == 0 || frames >= max_frames) break;
    ok = ok && encoder.write(chunk.data(), n);
    frames += static_cast<int64_t>(n);
  }
  if (!encoder.finish() || !ok) throw Error("cannot write " + out_path + ": ffmpeg failed to encode the music");

  WebMusic m;
  m.loop_end_seconds = static_cast<double>(frames) / music::kSampleRate;
  // Where the loop goes back to: the looping player, a moment past the end
  // of the first pass, is in the order it went back to; the page loops to
  // the time that order starts at in the first pass.
  music::ModulePtr looping = music::load_module(module_path, error);
  if (!looping) throw Error(error);
  const int64_t past = frames + music::kSampleRate / 100;
  for (int64_t done = 0; done < past;) {
    auto n = static_cast<size_t>(std::min<int64_t>(4096, past - done));
    music::render(*looping, chunk.data(), n);
    done += static_cast<int64_t>(n);
  }
  double start = looping->set_position_order_row(looping->get_current_order(), 0);
  m.loop_start_seconds = start >= 0 && start < m.loop_end_seconds ? start : 0;
  return m;
}

void make_web_page(const std::string& show_dir, const std::string& out_dir, const WebOptions& options) {
  const fs::path show(show_dir), out(out_dir), player(options.player_dir);
  if (!fs::is_directory(show)) throw Error(show_dir + " is not a show directory");
  for (const char* f : kPageFiles)
    if (!fs::exists(player / f))
      throw Error("the show built for the web is not in " + options.player_dir + " (no " + f + "); build it first");
  std::string page = read_text((player / kTemplate).string());
  size_t marker = page.find(kShowMarker);
  if (marker == std::string::npos) throw Error((player / kTemplate).string() + " is not the page's template");
  std::error_code ec;
  if (fs::exists(out) && !fs::is_empty(out, ec) && !is_page(out))
    throw Error(out_dir + " exists and is not a show's page; give a new or empty directory");

  // Everything goes into a directory beside the target first.
  fs::path parent = fs::absolute(out).parent_path();
  fs::create_directories(parent);
  fs::path tmp = parent / ("." + out.filename().string() + ".making-" + std::to_string(getpid()));
  fs::remove_all(tmp);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      if (!p.empty()) fs::remove_all(p, e);
    }
  } cleanup{tmp};
  fs::create_directories(tmp / "show");
  for (const char* f : kPageFiles) fs::copy_file(player / f, tmp / f);

  // The show's data files; its programs become the page's entry points.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(show))
    if (e.is_regular_file() && e.path().filename().string().rfind("vemodata.", 0) == 0)
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string files = "[" + json_string("vemo.exe");
  write_text((tmp / "show" / "vemo.exe").string(), kShowProgram);
  std::vector<std::string> programs = {"vemo.exe"};
  for (const std::string& name : names) {
    if (name == kPlayerFile) {
      write_text((tmp / "show" / name).string(), kPlayerProgram);
      programs.push_back(name);
    } else {
      fs::copy_file(show / name, tmp / "show" / name);
    }
    files += "," + json_string(name);
  }
  files += "]";
  std::string program_list = "[";
  for (size_t i = 0; i < programs.size(); ++i) program_list += (i ? "," : "") + json_string(programs[i]);
  program_list += "]";

  std::string music = "null";
  if (std::find(names.begin(), names.end(), kMusicFile) != names.end()) {
    WebMusic m = render_web_music((show / kMusicFile).string(), (tmp / "music.opus").string());
    char buf[160];
    std::snprintf(buf, sizeof buf, "{\"file\":\"%s\",\"audio\":\"music.opus\",\"loopStart\":%.6f,\"loopEnd\":%.6f}",
                  kMusicFile, m.loop_start_seconds, m.loop_end_seconds);
    music = buf;
  }
  std::string manifest = "<script id=\"vemo-show\" type=\"application/json\">{\"files\":" + files +
                         ",\"programs\":" + program_list + ",\"music\":" + music + "}</script>";
  page.replace(marker, std::strlen(kShowMarker), manifest);
  write_text((tmp / kTemplate).string(), page);

  if (fs::exists(out)) fs::remove_all(out);
  fs::rename(tmp, out);
  cleanup.p.clear();
}

}  // namespace vemo::kit
