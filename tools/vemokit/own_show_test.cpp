// The README's "Make your own show" commands, run as they stand: from a
// folder of images made here and a text, through every subcommand of the
// kit and its check, to a whole run of the show under the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "picture.h"
#include "testkit/testkit.h"

namespace {

// The code block that follows the line starting with `marker`.
std::string readme_block(const std::string& marker) {
  std::ifstream in(std::string(VEMO_SOURCE_DIR) + "/README.md");
  std::string line, block;
  bool found = false, started = false;
  while (std::getline(in, line)) {
    if (!found) {
      found = line.rfind(marker, 0) == 0;
      continue;
    }
    if (line.rfind("    ", 0) == 0) {
      started = true;
      block += line.substr(4) + "\n";
    } else if (started) {
      break;
    }
  }
  return block;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// The commands run by bash as a user would type them, with no display (the
// show plays headless), in the current directory.
struct ShellRun {
  int status;
  std::string out, err;
};
ShellRun run_commands(const std::string& commands) {
  std::ofstream("run.sh") << commands;
  int status = std::system("env -u DISPLAY -u WAYLAND_DISPLAY bash -e run.sh >out.txt 2>err.txt");
  auto text = [](const char* name) {
    auto b = vemo::testkit::read_file(name);
    return std::string(b.begin(), b.end());
  };
  return {status, text("out.txt"), text("err.txt")};
}

TEST(OwnShow, TheReadmeCommandsMakeAShowThatPlays) {
  const std::string bin = VEMO_BINARY_DIR;
  for (const char* f : {"/show/vemo.exe", "/show/vemodata.69", "/show/vemodata.911", "/src/platform/vemo-play"})
    if (!std::filesystem::exists(bin + f)) GTEST_SKIP() << "this build has no " << f;
  std::string commands = readme_block("From a folder `mine/`");
  ASSERT_NE(commands.find("$kit check myshow"), std::string::npos) << "the README's block was not found";
  commands = replace_all(commands, "build/", bin + "/");
  commands = replace_all(commands, "-C myshow", "-C myshow --headless --frame-log show.log");

  vemo::testkit::TempDir dir;
  std::filesystem::create_directories("mine/spin");
  const std::string lavfi = "ffmpeg -nostdin -v error -f lavfi -i ";
  const char* inputs[] = {
      "mandelbrot=size=640x480 -frames:v 1 mine/first.jpg",  "testsrc2=size=800x600 -frames:v 1 mine/second.jpg",
      "gradients=size=320x240:seed=3 -frames:v 1 mine/third.jpg", "gradients=size=640x400:seed=5 -frames:v 1 mine/title.png",
      "cellauto=size=320x200 -frames:v 1 mine/last.jpg",     "life=size=320x200:ratio=0.1 -frames:v 1 mine/space.png",
      "smptebars=size=640x480 -frames:v 1 mine/room.png",    "testsrc=size=320x200:rate=10 -frames:v 12 mine/spin/%03d.png",
      "mandelbrot=size=400x300:rate=10 -frames:v 15 mine/clip.mp4",
  };
  for (const char* i : inputs) ASSERT_EQ(std::system((lavfi + i).c_str()), 0) << i;
  dir.write("pages.txt", "Hello from\nmy own show!\n****\n1111\nThis page\nfollows the\ndot field.\n****\n4444\nThe end.\n");
  const ShellRun run = run_commands(commands);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Tanks for visaing VEMO!"), std::string::npos) << run.out;
  // The last frame of the run is the show's last picture, the one the kit
  // made from mine/last.jpg: frame log lines are "tick mode crc", the crc
  // over the 6-bit palette and the 64000 pixels.
  std::ifstream log("show.log");
  std::string line, last;
  int lines = 0;
  while (std::getline(log, line)) ++lines, last = line;
  EXPECT_GT(lines, 1000) << "a show of three pages, the dot field and the replay";
  vemo::kit::DecodedPcx finale = vemo::kit::decode_pcx(vemo::testkit::read_file("myshow/vemodata.001"));
  ASSERT_EQ(finale.picture.pixels.size(), 64000u);
  vemo::kit::Palette p6 = vemo::kit::narrow(finale.picture.palette);
  std::vector<uint8_t> frame(p6.begin(), p6.end());
  frame.insert(frame.end(), finale.picture.pixels.begin(), finale.picture.pixels.end());
  std::istringstream fields(last);
  std::string tick, mode, crc;
  fields >> tick >> mode >> crc;
  EXPECT_EQ(mode, "13");
  EXPECT_EQ(crc, vemo::testkit::crc32_hex(frame.data(), frame.size()));
}

// The first block of the section: a source folder of placeholders, the
// show built from it and played to its end.
TEST(OwnShow, TheReadmeFolderCommandsMakeAShowThatPlays) {
  const std::string bin = VEMO_BINARY_DIR;
  for (const char* f : {"/src/main/vemo.exe", "/tools/music/vemomuz", "/src/platform/vemo-play"})
    if (!std::filesystem::exists(bin + f)) GTEST_SKIP() << "this build has no " << f;
  std::string commands = readme_block("a video, a font and a UTF-8 text.");
  ASSERT_NE(commands.find("$kit new mine"), std::string::npos) << "the README's block was not found";
  ASSERT_NE(commands.find("$kit build mine myshow"), std::string::npos) << commands;
  commands = replace_all(commands, "build/", bin + "/");
  commands = replace_all(commands, "-C myshow", "-C myshow --headless --frame-log show.log");
  vemo::testkit::TempDir dir;
  const ShellRun run = run_commands(commands);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Tanks for visaing VEMO!"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("error"), std::string::npos) << run.err;
  EXPECT_GT(vemo::testkit::lines_of("show.log").size(), 2000u) << "the intro, the pages and the four effects";
}

}  // namespace
