// DOS's names: a file is found by its name whatever the case of its letters.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/file.h"

namespace vemo::platform {
namespace {

// DOS folds only the letters of ASCII; other bytes stand as they are.
bool same_but_case(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return !a[i] && i == b.size();
}

}  // namespace

DosName find_dos_name(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return {DosName::exact, path, ""};
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> matches;
  if (!name.empty()) {
    if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
      while (const dirent* e = readdir(d))
        if (same_but_case(e->d_name, name)) matches.emplace_back(e->d_name);
      closedir(d);
    }
  }
  if (matches.empty()) return {DosName::missing, path, ""};
  if (matches.size() == 1) return {DosName::other_case, dir + matches[0], ""};
  // The directory's order is no order: the names are told sorted.
  std::sort(matches.begin(), matches.end());
  std::string text;
  for (size_t i = 0; i < matches.size(); ++i)
    text += (i == 0 ? "" : i + 1 == matches.size() ? " and " : ", ") + matches[i];
  return {DosName::clash, path, text + " differ only in case"};
}

}  // namespace vemo::platform
