// vemo-modgen: turns a tune written in our notation into an XM module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "music/tune.h"
#include "music/xm.h"
#include "vemo_version.h"

namespace {

// Reads the whole tune into memory, turns it into module bytes, and only then creates anything on
// disk, so a mistake in the tune leaves the output alone. The bytes go to a temporary file that
// takes the output's name as the last step. Failures to read, parse or write print one line on
// stderr and end with status 1; command line mistakes go through usage_error.
void usage(std::FILE* out) {
  std::fputs(
      "Usage: vemo-modgen TUNE OUTPUT\n"
      "Synthesises the instruments and writes the tune TUNE (vemo's tracker-like\n"
      "text) as the XM module OUTPUT, a show's vemodata.911.\n"
      "\n"
      "The tune format, with an example, its patches (saw-bass, square-lead,\n"
      "chip-arp, pad, fm-bell, pluck, kick, snare, closed-hat, open-hat, crash),\n"
      "its limits, and how to use any tracker's module instead, is described in\n"
      "docs/music.md of vemo's sources, installed as PREFIX/" VEMO_MUSIC_DOC ".\n"
      "\n"
      "Options:\n"
      "  -h, --help   show this help\n"
      "  --version    show the version\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("", "vemo-modgen");
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", version_line("vemo-modgen"));
  std::vector<std::string> files;
  // One positional option collects every file name, so CLI11 accepts any number of them and the
  // count is checked by hand after parsing.
  app.add_option("TUNE OUTPUT", files);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    usage(stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::puts(version_line("vemo-modgen").c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error("vemo-modgen", e.what());
  }
  if (files.size() != 2) return usage_error("vemo-modgen", files.size() < 2 ? "expected a tune and an output file" : "too many arguments");
  const std::string tune_path = files[0], out_path = files[1];
  std::ifstream in(tune_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vemo-modgen: cannot open %s: %s\n", tune_path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> bytes;
  try {
    bytes = vemo::music::write_xm(vemo::music::parse_tune(text, tune_path));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemo-modgen: %s\n", e.what());
    return 1;
  }
  // Written beside the target under a name no one can guess, created
  // exclusively, and renamed, so a failed run leaves no half module.
  size_t slash = out_path.rfind('/');
  // The temporary shares the target's directory because rename cannot cross file systems:
  // "out/a.xm" gives "out/.a.xm.XXXXXX", and "a.xm" gives ".a.xm.XXXXXX".
  std::string temp = slash == std::string::npos ? "." + out_path + ".XXXXXX"
                                                : out_path.substr(0, slash + 1) + "." + out_path.substr(slash + 1) + ".XXXXXX";
  // mkostemp replaces the X's in place, so from here on temp holds the real name that the rename
  // and the unlink need.
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  std::FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  // The mask can only be read by setting it, hence the second call to put it back. mkostemp
  // creates the file for its owner alone; with a mask of 022 the fchmod below makes it 0644, like
  // any newly created file.
  mode_t mask = umask(0);
  umask(mask);
  bool ok = out && fchmod(fd, 0666 & ~mask) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fwrite may only have filled the buffer, so a full disk can first show when fclose flushes it;
  // the rename must wait for that result.
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok || std::rename(temp.c_str(), out_path.c_str()) != 0) {
    std::fprintf(stderr, "vemo-modgen: cannot write %s: %s\n", out_path.c_str(), std::strerror(errno));
    if (fd >= 0) unlink(temp.c_str());
    return 1;
  }
  return 0;
}
