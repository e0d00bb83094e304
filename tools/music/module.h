// Music modules as the player sees them: a file read whole and handed to
// libopenmpt, which plays MOD, S3M, XM, IT and many more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace openmpt {
class module;
}

namespace vemo::music {

struct ModuleDeleter {
  void operator()(openmpt::module* m) const;
};
using ModulePtr = std::unique_ptr<openmpt::module, ModuleDeleter>;

// Loads a module file, set to loop forever. Returns null when the file
// cannot be read or is not a module, with a one-line reason in `error`
// ("cannot open x: No such file or directory", "x: not a music module").
ModulePtr load_module(const std::string& path, std::string& error);

// Looks at the head of a module file only, as fast as a file can be opened:
// true when libopenmpt takes it for a module, otherwise false with the
// reason load_module would give in `error`. Loading may still fail on a
// file whose head is good.
bool probe_module(const std::string& path, std::string& error);

// Renders `count` stereo frames at 44100 Hz into `out` (2 * count values).
// A module that ends (one that does not loop) is followed by silence.
void render(openmpt::module& module, int16_t* out, size_t count);

}  // namespace vemo::music
