#include "web.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "image.h"
#include "platform/file.h"
#include "platform/host/show_check.h"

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
constexpr const char* kManifest = "<script id=\"vemo-show\"";
// The worker that keeps a page for offline use, and where its version and
// files go in it.
constexpr const char* kOfflineWorker = "vemo-sw.js";
constexpr const char* kOfflineVersion = "/* vemo-offline-version */ ''";
constexpr const char* kOfflineFiles = "/* vemo-offline-files */ []";
constexpr const char* kMarkerHead = "a page made by vemokit web; made again, it replaces this directory whole";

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

// A new file of the page under construction, created exclusively.
int create_file(const fs::path& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw Error("cannot write " + path.string() + ": " + std::strerror(errno));
  return fd;
}

void write_all(int fd, const fs::path& path, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      close(fd);
      throw Error("cannot write " + path.string() + ": " + std::strerror(e));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void write_text(const fs::path& path, const std::string& text) {
  int fd = create_file(path);
  write_all(fd, path, text.data(), text.size());
  if (close(fd) != 0) throw Error("cannot write " + path.string() + ": " + std::strerror(errno));
}

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

// Copies the regular file at `from` (opened without following a last link)
// to the new file `to`; returns its size.
uint64_t copy_regular(const fs::path& from, const std::string& shown, const fs::path& to) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) throw Error("cannot read " + shown + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    throw Error(shown + " is " + kind_of(st.st_mode) + ", not a file a page can carry");
  }
  int out = create_file(to);
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(in);
      close(out);
      throw Error("cannot read " + shown + ": " + std::strerror(e));
    }
    if (n == 0) break;
    write_all(out, to, buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  close(in);
  if (close(out) != 0) throw Error("cannot write " + to.string() + ": " + std::strerror(errno));
  return total;
}

// The file a data file of the show stands for: itself, or where its links
// lead if that is inside the show directory. A link out of it, or one that
// leads nowhere, is refused: a page is published, and must carry nothing
// but the show.
fs::path inside_show(const fs::path& show, const ShowFile& f) {
  std::error_code ec;
  fs::path real = fs::canonical(f.path, ec);
  if (ec) throw Error(f.path + " cannot be read: " + ec.message());
  fs::path root = fs::canonical(show, ec);
  if (ec) throw Error(show.string() + " cannot be read: " + ec.message());
  auto [r, p] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (r != root.end() || p == real.end())
    throw Error(f.path + " is a link to " + real.string() +
                ", outside the show directory: copy the file into it to put it in a page");
  struct stat st;
  if (stat(real.c_str(), &st) != 0) throw Error(f.path + " cannot be read: " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw Error(f.path + " is " + kind_of(st.st_mode) + ", not a file a page can carry");
  return real;
}

// Every path under `dir`, relative to it, directories with a trailing "/".
std::set<std::string> contents(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).string();
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// What a page made before holds that the command did not write there
// (empty when the whole directory is its own), or nullopt when it is no
// page of this command's at all. A page made before the marker was written
// counts as one when nothing in it is other than such a page holds.
std::optional<std::vector<std::string>> foreign_files(const fs::path& dir) {
  std::set<std::string> own;
  own.insert(kPageMarker);
  std::error_code ec;
  std::ifstream marker(dir / kPageMarker, std::ios::binary);
  std::string line;
  const bool marked = marker && std::getline(marker, line) && line == kMarkerHead;
  if (marked) {
    while (std::getline(marker, line)) own.insert(line);
  } else {
    if (!fs::is_regular_file(dir / "vemo.wasm", ec) || !fs::is_regular_file(dir / kTemplate, ec)) return std::nullopt;
    if (read_text((dir / kTemplate).string()).find(kManifest) == std::string::npos) return std::nullopt;
  }
  std::vector<std::string> foreign;
  for (const std::string& rel : contents(dir)) {
    bool ours = own.count(rel) > 0;
    if (!marked) {
      ours = rel == kTemplate || rel == "show/" || rel == "show/vemo.exe" || rel.rfind("show/vemodata.", 0) == 0;
      for (const char* f : kPageFiles) ours |= rel == f;
      for (const char* f : kMusicPlayerFiles) ours |= rel == f;
    }
    if (!ours) foreign.push_back(rel);
  }
  return foreign;
}

mode_t current_umask() {
  mode_t m = umask(022);
  umask(m);
  return m;
}

}  // namespace

std::vector<ShowFile> page_show_files(const std::string& show_dir) {
  std::vector<ShowFile> files;
  for (const std::string& name : platform::show_data_files()) {
    // The show finds its files as DOS does, in any case (VEMODATA.000 from
    // a DOS disk); the page has them by the names the show asks for.
    const platform::DosName found = platform::find_dos_name((fs::path(show_dir) / name).string());
    if (found.match == platform::DosName::clash) throw Error(show_dir + ": " + found.text);
    if (found.match != platform::DosName::missing) files.push_back({name, found.path});
  }
  return files;
}

std::vector<std::string> make_web_page(const std::string& show_dir, const std::string& out_dir,
                                       const WebOptions& options) {
  const fs::path show(show_dir), out(out_dir), player(options.player_dir);
  std::error_code ec;
  if (!fs::is_directory(show, ec)) throw Error(show_dir + " is not a show directory");
  for (const char* f : kPageFiles)
    if (!fs::exists(player / f))
      throw Error("the show built for the web is not in " + options.player_dir + " (no " + f + "); build it first");
  std::string page = read_text((player / kTemplate).string());
  size_t marker = page.find(kShowMarker);
  if (marker == std::string::npos) throw Error((player / kTemplate).string() + " is not the page's template");

  // What is at OUTDIR decides how the page is put there.
  struct stat st;
  const bool there = lstat(out.c_str(), &st) == 0;
  if (!there && errno != ENOENT) throw Error("cannot use " + out_dir + ": " + std::strerror(errno));
  if (there && S_ISLNK(st.st_mode)) throw Error(out_dir + " is a symbolic link: give the directory itself");
  if (there && !S_ISDIR(st.st_mode)) throw Error(out_dir + " exists and is not a directory");
  bool replace = false;
  if (there && !fs::is_empty(out, ec)) {
    if (ec) throw Error("cannot read " + out_dir + ": " + ec.message());
    fs::path real_out = fs::canonical(out), real_show = fs::canonical(show);
    auto [o, s] = std::mismatch(real_out.begin(), real_out.end(), real_show.begin(), real_show.end());
    if (o == real_out.end())
      throw Error(out_dir + (s == real_show.end() ? " is the show directory itself" : " holds the show directory") +
                  ": give another directory for the page");
    auto foreign = foreign_files(out);
    if (!options.force) {
      if (!foreign)
        throw Error(out_dir + " is not empty and not a show's page made by vemokit web: give a new or empty "
                    "directory, or --force to replace it");
      if (!foreign->empty())
        throw Error(out_dir + " is a show's page, but holds " + foreign->front() +
                    (foreign->size() > 1 ? " and " + std::to_string(foreign->size() - 1) + " more" : "") +
                    " that vemokit web did not write: move " + std::string(foreign->size() > 1 ? "them" : "it") +
                    " away, or give --force to replace it all");
    }
    replace = true;
  }

  // Everything goes into a new directory beside the target first.
  std::string target = out_dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  const fs::path where = fs::absolute(target).lexically_normal();
  const fs::path parent = where.parent_path();
  const std::string name = where.filename().string();
  if (name.empty() || name == "." || name == "..") throw Error(out_dir + " names no directory the page can take");
  fs::create_directories(parent);
  std::string pattern = (parent / ("." + name + ".making-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw Error("cannot make the page beside " + out_dir + ": " + std::strerror(errno));
  const fs::path tmp = pattern;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      if (!p.empty()) fs::remove_all(p, e);
    }
  } cleanup{tmp};
  const mode_t dir_mode = 0777 & ~current_umask();
  if (chmod(tmp.c_str(), dir_mode) != 0 || mkdir((tmp / "show").c_str(), dir_mode) != 0)
    throw Error("cannot make the page beside " + out_dir + ": " + std::strerror(errno));
  std::vector<std::string> written = {"show/"};
  auto add = [&](const std::string& rel) { written.push_back(rel); };
  for (const char* f : kPageFiles) copy_regular(player / f, (player / f).string(), tmp / f), add(f);
  const bool music = fs::exists(player / kMusicPlayerFiles[0]);
  if (music)
    for (const char* f : kMusicPlayerFiles) copy_regular(player / f, (player / f).string(), tmp / f), add(f);

  // The show's data files; its programs become the page's entry points.
  std::vector<std::string> warnings;
  std::string files = "[" + json_string("vemo.exe");
  write_text(tmp / "show" / "vemo.exe", kShowProgram);
  add("show/vemo.exe");
  // Each file's size, in the order of the files, so that the page knows the
  // whole it loads from the start.
  std::string sizes = "[" + std::to_string(std::strlen(kShowProgram));
  std::vector<std::string> programs = {"vemo.exe"};
  for (const ShowFile& f : page_show_files(show_dir)) {
    const fs::path real = inside_show(show, f);
    if (f.name == kPlayerFile) {
      write_text(tmp / "show" / f.name, kPlayerProgram);
      programs.push_back(f.name);
    } else {
      uint64_t size = copy_regular(real, f.path, tmp / "show" / f.name);
      if (size > kPageFileWarning)
        warnings.push_back(f.path + " is " + std::to_string(size >> 20) + " MiB: the page downloads it whole before "
                           "the show starts (a page should carry no file over " +
                           std::to_string(kPageFileWarning >> 20) + " MiB)");
    }
    add("show/" + f.name);
    files += "," + json_string(f.name);
    sizes += "," + std::to_string(fs::file_size(tmp / "show" / f.name));
  }
  files += "]";
  sizes += "]";
  std::string program_list = "[";
  for (size_t i = 0; i < programs.size(); ++i) program_list += (i ? "," : "") + json_string(programs[i]);
  program_list += "]";

  std::string manifest = std::string(kManifest) + " type=\"application/json\">{\"files\":" + files +
                         ",\"sizes\":" + sizes + ",\"programs\":" + program_list +
                         ",\"musicPlayer\":" + (music ? json_string(kMusicPlayerFiles[0]) : "null") +
                         ",\"offline\":" + (options.offline ? "true" : "false") + "}</script>";
  page.replace(marker, std::strlen(kShowMarker), manifest);
  write_text(tmp / kTemplate, page);
  add(kTemplate);
  if (options.offline) {
    // The worker stores every file of the page under a version made of
    // their bytes, so that a page made anew is stored anew.
    std::string worker = read_text((player / kOfflineWorker).string());
    size_t at_version = worker.find(kOfflineVersion), at_files = worker.find(kOfflineFiles);
    if (at_version == std::string::npos || at_files == std::string::npos)
      throw Error((player / kOfflineWorker).string() + " is not the page's offline worker");
    uint64_t hash = 1469598103934665603u;  // FNV-1a, 64 bits
    std::string list = "['./'";
    for (const std::string& rel : written) {
      if (rel.back() == '/') continue;
      for (unsigned char c : rel + '\0' + read_text((tmp / rel).string())) hash = (hash ^ c) * 1099511628211u;
      list += "," + json_string(rel);
    }
    list += "]";
    char version[24];
    std::snprintf(version, sizeof version, "'%016llx'", static_cast<unsigned long long>(hash));
    worker.replace(at_files, std::strlen(kOfflineFiles), list);
    worker.replace(at_version, std::strlen(kOfflineVersion), version);
    write_text(tmp / kOfflineWorker, worker);
    add(kOfflineWorker);
  }
  std::string listing = std::string(kMarkerHead) + "\n";
  for (const std::string& rel : written) listing += rel + "\n";
  write_text(tmp / kPageMarker, listing);

  if (!replace) {
    // A new name, or an empty directory, which rename takes in one step.
    if (std::rename(tmp.c_str(), out.c_str()) != 0)
      throw Error("cannot put the page at " + out_dir + ": " + std::strerror(errno));
    cleanup.p.clear();
    return warnings;
  }
  // The new page and the old change places in one step; the old one is
  // then removed from beside it.
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS)
      throw Error("cannot put the page at " + out_dir + ": " + std::strerror(errno));
    // A file system that cannot exchange: the old page is moved aside first.
    std::string aside = (parent / ("." + name + ".old-XXXXXX")).string();
    if (!mkdtemp(aside.data())) throw Error("cannot put the page at " + out_dir + ": " + std::strerror(errno));
    if (std::rename(out.c_str(), aside.c_str()) != 0) {
      int e = errno;
      rmdir(aside.c_str());
      throw Error("cannot put the page at " + out_dir + ": " + std::strerror(e));
    }
    if (std::rename(tmp.c_str(), out.c_str()) != 0) {
      int e = errno;
      std::rename(aside.c_str(), out.c_str());
      throw Error("cannot put the page at " + out_dir + ": " + std::strerror(e));
    }
    cleanup.p = aside;
  }
  return warnings;
}

}  // namespace vemo::kit
