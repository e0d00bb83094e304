// Loading vemo-window.so at run time.
#include <dlfcn.h>
#include <unistd.h>

#include "platform/window_module.h"

namespace vemo::platform {

const WindowModule* load_window_module(const std::vector<std::string>& dirs, std::string* error) {
  static const WindowModule* loaded = nullptr;
  if (loaded) return loaded;
  for (const std::string& dir : dirs) {
    std::string path = dir + "/" + kWindowModuleFile;
    if (access(path.c_str(), F_OK) != 0) continue;
    // The module stays loaded to the end of the run: the window it opens
    // lives in it.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      *error = dlerror();
      return nullptr;
    }
    auto entry = reinterpret_cast<const WindowModule* (*)()>(dlsym(lib, kWindowModuleEntry));
    if (!entry || !entry()) {
      *error = path + " has no " + kWindowModuleEntry;
      dlclose(lib);
      return nullptr;
    }
    loaded = entry();
    return loaded;
  }
  std::string where;
  for (const std::string& dir : dirs) where += (where.empty() ? "" : ", ") + dir;
  *error = std::string(kWindowModuleFile) + " is not in " + (where.empty() ? "any directory" : where);
  return nullptr;
}

}  // namespace vemo::platform
