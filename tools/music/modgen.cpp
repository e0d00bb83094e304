// vemo-modgen: turns a tune written in our notation into an XM module.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "music/tune.h"
#include "music/xm.h"

namespace {

void usage(std::FILE* out) {
  std::fputs(
      "Usage: vemo-modgen TUNE OUTPUT\n"
      "Synthesises the instruments and writes the tune TUNE (our tracker-like\n"
      "notation, see tools/music/tune.h) as the XM module OUTPUT.\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (argc != 3) {
    usage(stderr);
    return 2;
  }
  const std::string tune_path = argv[1], out_path = argv[2];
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
  // Written beside the target and renamed, so a failed run leaves no half module.
  std::string temp = out_path + ".part-" + std::to_string(getpid());
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  bool ok = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok || std::rename(temp.c_str(), out_path.c_str()) != 0) {
    std::fprintf(stderr, "vemo-modgen: cannot write %s: %s\n", out_path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
    return 1;
  }
  return 0;
}
