#include "web.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "image.h"

namespace vemo::kit {
namespace {

namespace fs = std::filesystem;

// The programs of the show are entry points of the page's module: each is a
// small file that names its entry (the page's interpreter reads it).
constexpr const char* kShowProgram = "vemo-entry vemo\n";
constexpr const char* kPlayerProgram = "vemo-entry vemomuz\n";
constexpr const char* kPlayerFile = "vemodata.69";
constexpr const char* kPageFiles[] = {"vemo.js", "vemo.wasm", "vemo-page.js", "vemo-page.css"};
// The page's music player: libopenmpt as an AudioWorklet.
constexpr const char* kMusicPlayerFiles[] = {"chiptune3.js", "chiptune3.worklet.js", "libopenmpt.worklet.js",
                                             "chiptune3.LICENSE"};
constexpr const char* kTemplate = "index.html";
constexpr const char* kShowMarker = "<!--vemo-show-->";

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

}  // namespace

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
  const bool music = fs::exists(player / kMusicPlayerFiles[0]);
  if (music)
    for (const char* f : kMusicPlayerFiles) fs::copy_file(player / f, tmp / f);

  // The show's data files; its programs become the page's entry points.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(show))
    if (e.is_regular_file() && e.path().filename().string().rfind("vemodata.", 0) == 0)
      names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string files = "[" + json_string("vemo.exe");
  write_text((tmp / "show" / "vemo.exe").string(), kShowProgram);
  // Each file's size, in the order of the files, so that the page knows the
  // whole it loads from the start.
  std::string sizes = "[" + std::to_string(std::strlen(kShowProgram));
  std::vector<std::string> programs = {"vemo.exe"};
  for (const std::string& name : names) {
    if (name == kPlayerFile) {
      write_text((tmp / "show" / name).string(), kPlayerProgram);
      programs.push_back(name);
    } else {
      fs::copy_file(show / name, tmp / "show" / name);
    }
    files += "," + json_string(name);
    sizes += "," + std::to_string(fs::file_size(tmp / "show" / name));
  }
  files += "]";
  sizes += "]";
  std::string program_list = "[";
  for (size_t i = 0; i < programs.size(); ++i) program_list += (i ? "," : "") + json_string(programs[i]);
  program_list += "]";

  std::string manifest = "<script id=\"vemo-show\" type=\"application/json\">{\"files\":" + files +
                         ",\"sizes\":" + sizes + ",\"programs\":" + program_list + ",\"musicPlayer\":" + (music ? json_string(kMusicPlayerFiles[0]) : "null") + "}</script>";
  page.replace(marker, std::strlen(kShowMarker), manifest);
  write_text((tmp / kTemplate).string(), page);

  if (fs::exists(out)) fs::remove_all(out);
  fs::rename(tmp, out);
  cleanup.p.clear();
}

}  // namespace vemo::kit
