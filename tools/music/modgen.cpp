// vemo-modgen: turns a tune written in our notation into an XM module.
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

void usage(std::FILE* out) {
  std::fputs(
      "Usage: vemo-modgen TUNE OUTPUT\n"
      "Synthesises the instruments and writes the tune TUNE (our tracker-like\n"
      "notation, see tools/music/tune.h) as the XM module OUTPUT.\n"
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
  // Registered so that CLI11 throws CallForVersion; the text printed comes from the handler below.
  app.set_version_flag("--version", version_line("vemo-modgen"));
  std::vector<std::string> files;
  // A vector takes any number of positional arguments, so the count is checked after parsing.
  app.add_option("TUNE OUTPUT", files);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help and version requests derive from ParseError in CLI11, so their handlers must come
    // before the general one or they would be reported as usage errors.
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
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> bytes;
  try {
    // The whole module is built in memory before any output is opened, so a mistake in the tune
    // touches no file. The path goes along for messages such as "bad.tune:9: ...".
    bytes = vemo::music::write_xm(vemo::music::parse_tune(text, tune_path));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemo-modgen: %s\n", e.what());
    return 1;
  }
  // Written beside the target and renamed, so a failed run leaves no half module.
  std::string temp = out_path + ".part-" + std::to_string(getpid());
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  // A failed open makes ok false without calling fwrite.
  bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fclose flushes what is still buffered, so a full disk may show up only here.
  if (out && std::fclose(out) != 0) ok = false;
  // The rename runs only after a complete write and replaces an existing output in one step; until
  // then the old file stays as it was.
  if (!ok || std::rename(temp.c_str(), out_path.c_str()) != 0) {
    std::fprintf(stderr, "vemo-modgen: cannot write %s: %s\n", out_path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
    return 1;
  }
  return 0;
}
