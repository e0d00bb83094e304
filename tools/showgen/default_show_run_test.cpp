// Whole runs over the default show: it is built the same way every time,
// and the host plays it from the launcher to the final picture.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "display/vga.h"
#include "formats/pcx.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using vemo::testkit::read_file;

const std::string kShow = std::string(VEMO_BINARY_DIR) + "/show";

const char* const kDataFiles[] = {"vemodata.000", "vemodata.001", "vemodata.002", "vemodata.003",
                                  "vemodata.004", "vemodata.005", "vemodata.006", "vemodata.007",
                                  "vemodata.008", "vemodata.112", "vemodata.347", "vemodata.666"};

using vemo::testkit::shell;

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A second build of the show's data files, from the same sources, gives the
// same bytes as the build in the tree.
TEST(DefaultShowBuild, TwoBuildsGiveIdenticalFiles) {
  vemo::testkit::TempDir dir;
  const std::string out = dir.path() + "/show";
  std::string command = std::string(quote(VEMO_CMAKE)) + " -DSHOWGEN=" + quote(VEMO_SHOWGEN) +
                        " -DVEMOKIT=" + quote(VEMO_VEMOKIT) + " -DPAGES=" + quote(VEMO_SHOW_PAGES) +
                        " -DFONT=" + quote(VEMO_SHOW_FONT) + " -DART=" + quote(dir.path() + "/art") +
                        " -DOUT=" + quote(out) + " -P " + quote(VEMO_SHOW_SCRIPT) + " 2>&1";
  std::string log;
  ASSERT_EQ(shell(command, &log), 0) << log;
  for (const char* name : kDataFiles) {
    std::vector<uint8_t> a = read_file(kShow + "/" + name), b = read_file(out + "/" + name);
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_TRUE(a == b) << name << " differs between two builds";
  }
}

// The kit's check of a whole show directory finds nothing to report.
TEST(DefaultShowBuild, TheKitsCheckFindsNoProblem) {
  std::string out;
  EXPECT_EQ(shell(quote(VEMO_VEMOKIT) + " check " + quote(kShow) + " 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");
}

#ifdef VEMO_PLAY

// The final picture's frame-log line: CRC-32 of its palette and pixels, as
// the show's own loader puts them on the screen.
class FinaleCrc : public vemo::testkit::DisplayTest {
 public:
  void TestBody() override {}
  std::string crc() {
    SetUp();
    std::FILE* f = std::fopen((kShow + "/vemodata.001").c_str(), "rb");
    if (!f) return "";
    show_picture(f);
    std::fclose(f);
    std::vector<uint8_t> bytes = vemo::testkit::palette_bytes();
    std::vector<uint8_t> screen = vemo::testkit::visible_screen();
    bytes.insert(bytes.end(), screen.begin(), screen.end());
    TearDown();
    return vemo::testkit::crc32_hex(bytes.data(), bytes.size());
  }
};

using vemo::testkit::lines_of;

// The README's run command, headless in the virtual clock: through the
// launcher, the batch file, the intro, every page and effect, to the end
// marker and the finale, and the farewell.
// Each run plays a copy of the show of its own: two runs in one directory
// would write and delete the same batch file and player, as on DOS.
std::string copy_of_show(const vemo::testkit::TempDir& dir) {
  const std::string show = dir.path() + "/show";
  fs::copy(kShow, show);
  return show;
}

TEST(DefaultShowRun, PlaysFromTheLauncherToTheFinale) {
  vemo::testkit::TempDir dir;
  const std::string show = copy_of_show(dir);
  const std::string log = dir.path() + "/frames.log";
  std::string out;
  int status = shell(quote(VEMO_PLAY) + " -C " + quote(show) +
                       " --headless --clock virtual --speed native --frame-log " + quote(log),
                   &out);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("Tanks for visaing VEMO!"), std::string::npos) << out;
  std::vector<std::string> lines = lines_of(log);
  ASSERT_GT(lines.size(), 170u);
  // The finale: the last picture stands 170 retraces in mode 13h. Only the
  // page loop's end, at the end marker, leads there.
  const std::string finale = FinaleCrc().crc();
  ASSERT_FALSE(finale.empty());
  for (size_t i = lines.size() - 170; i < lines.size(); ++i) {
    std::istringstream fields(lines[i]);
    std::string tick, mode, crc;
    fields >> tick >> mode >> crc;
    ASSERT_EQ(tick, std::to_string(i + 1)) << "one line per retrace, in order";
    EXPECT_EQ(mode, "13");
    EXPECT_EQ(crc, finale) << "retrace " << tick;
  }
  // The show is more than its finale: pages and effects take thousands of
  // retraces before it.
  EXPECT_GT(lines.size(), 170u + 5000u);
  for (const char* left : {"vemoooh!.bat", "vemomuz.exe"})
    EXPECT_FALSE(fs::exists(show + "/" + left)) << left << " is left behind";
}

// Same data, same frames: two runs log the same retraces.
TEST(DefaultShowRun, TwoRunsLogTheSameFrames) {
  vemo::testkit::TempDir dir;
  const std::string show = copy_of_show(dir);
  for (const char* name : {"a.log", "b.log"})
    ASSERT_EQ(shell(quote(VEMO_PLAY) + " -C " + quote(show) + " --headless --clock virtual --speed native --frame-log " +
                  quote(dir.path() + "/" + name) + " >/dev/null"),
              0);
  std::vector<uint8_t> a = read_file(dir.path() + "/a.log"), b = read_file(dir.path() + "/b.log");
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

#endif

}  // namespace
