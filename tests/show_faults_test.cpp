// The show phase under bad data: each data file of a show missing in turn,
// empty, cut short at seeded random points, replaced by random bytes, or
// something that is not a file at all (a FIFO with no writer, a directory).
//
// vemo.exe runs with the show-mode token in a fixture show directory, on a
// device of vemo-play's (virtual clock, native speed), as it does when a
// user starts it by hand. After each run: exit
// status 0, the message the rules give for that file and fault (or one of
// the messages where the point of the cut decides), nothing written into the
// directory, and no shared-memory device left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_show.h"
#include "main/show.h"
#include "testkit/testkit.h"

namespace fx = vemo::fixtures;
namespace fs = std::filesystem;

namespace {

const std::string kShow = std::string(VEMO_BINARY_DIR) + "/src/main/vemo.exe";
const std::string kHost = std::string(VEMO_BINARY_DIR) + "/src/platform/vemo-play";

struct ShowRunResult {
  int status = -1;  // exit status, -1 when killed or hung
  std::string out;
  pid_t pid = 0;
  std::vector<std::string> devices_before;  // in /dev/shm as it started
};

// Runs the show phase in dir (or, with the host, the whole chain from the
// launcher), standard output to a file, at most 60 s.
ShowRunResult run_show_phase(const std::string& dir, bool whole_chain = false) {
  ShowRunResult r;
  const std::string out_path = dir + "/../out.txt";
  r.devices_before = vemo::testkit::shm_names("vemo-");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(127);
    dup2(fd, STDOUT_FILENO);
    int err = open((out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);  // the host's summary line
    unsetenv("VEMO_DEVICE");
    alarm(60);  // a hang is a failure, not a stuck test
    if (whole_chain) {
      execl(kHost.c_str(), kHost.c_str(), "-C", dir.c_str(), "--headless", "--clock", "virtual", "--speed", "native",
            static_cast<char*>(nullptr));
    } else {
      // The show phase alone, as a user starts it by hand: on a device of
      // vemo-play's, which vemo.exe started outside a run hands itself to.
      execl(kHost.c_str(), kHost.c_str(), "-C", dir.c_str(), "--headless", "--clock", "virtual", "--speed", "native",
            "--", kShow.c_str(), kShowModeToken, static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "cannot start the show: " << std::strerror(errno);
    return r;
  }
  r.pid = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  std::ifstream in(out_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  r.out = text.str();
  return r;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the run left a device of its own (one a long-dead process with
// the same pid left is not its).
bool device_left(const ShowRunResult& r) { return !vemo::testkit::devices_of(r.pid, r.devices_before).empty(); }

const std::string kGoAway = "Go away you svedu!\n";
const std::string kWrongPicture = "Meppois, sullon v\u00e4\u00e4r\u00e4 pcx kuva\n";
std::string cannot_open(const std::string& name, const std::string& reason = "No such file or directory") {
  return "Cannot open " + name + ": " + reason + "\n";
}

enum class Kind { Picture, Animation, Font, BlockOrder, Script };

struct DataFile {
  const char* name;
  Kind kind;
};

// Every data file the show opens with this script: the intro's, the title,
// the pictures of the dot field and the tile scatter, the finale's.
const DataFile kFiles[] = {
    {"vemodata.000", Kind::Picture},    {"vemodata.001", Kind::Picture},   {"vemodata.002", Kind::Picture},
    {"vemodata.003", Kind::Picture},    {"vemodata.005", Kind::Picture},   {"vemodata.006", Kind::Picture},
    {"vemodata.112", Kind::Picture},    {"vemodata.666", Kind::Animation}, {"vemodata.347", Kind::Animation},
    {"vemodata.004", Kind::BlockOrder}, {"vemodata.007", Kind::Font},      {"vemodata.008", Kind::Script},
};

// The messages a run may print when this file is damaged in this way.
std::set<std::string> allowed_messages(const DataFile& f, const std::string& fault) {
  // What is not a regular file cannot be opened, at once: a FIFO is never
  // waited on for a writer.
  const std::map<std::string, std::string> unopenable = {
      {"missing", "No such file or directory"}, {"fifo", "not a regular file"}, {"directory", "Is a directory"}};
  if (auto it = unopenable.find(fault); it != unopenable.end()) {
    if (f.kind == Kind::Font || f.kind == Kind::BlockOrder) return {kGoAway};
    return {cannot_open(f.name, it->second)};
  }
  if (f.kind == Kind::Picture) {
    // Empty: no 320x200 header. Cut or random: the header may or may not
    // still say 320x200.
    if (fault == "empty") return {kWrongPicture};
    return {"", kWrongPicture};
  }
  // A bad animation ends the show silently; a short font, block order or
  // script only fills part of its buffer and the show goes on.
  return {""};
}

class ShowFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kShow.c_str(), X_OK) != 0) GTEST_SKIP() << "vemo.exe is not built: " << kShow;
    if (access(kHost.c_str(), X_OK) != 0) GTEST_SKIP() << "the host is not built: " << kHost;
  }
};

TEST_F(ShowFaults, EveryDataFileMissingEmptyCutOrRandom) {
  vemo::testkit::TempDir tmp;
  const std::string show = tmp.path() + "/show";
  fx::FixtureOptions options;
  options.script_lines = {"1111", "DOTS", "****", "3333", "TILES", "****", "4444", "AGAIN", "****"};
  std::mt19937 random(20261220);
  for (const DataFile& f : kFiles) {
    fx::write_fixture_show(show, options);
    const std::string path = show + "/" + f.name;
    const std::vector<uint8_t> good = vemo::testkit::read_file(path);
    ASSERT_FALSE(good.empty()) << f.name;

    struct Fault {
      std::string name;
      std::vector<uint8_t> bytes;  // what the file holds; "missing" removes it
    };
    std::vector<Fault> faults = {{"missing", {}}, {"empty", {}}, {"fifo", {}}, {"directory", {}}};
    for (int k = 0; k < 3; ++k) {
      size_t at = std::uniform_int_distribution<size_t>(1, good.size() - 1)(random);
      faults.push_back({"cut", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(at))});
    }
    std::vector<uint8_t> noise(good.size());
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    faults.push_back({"random", noise});

    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(f.name) + " " + fault.name + " (" + std::to_string(fault.bytes.size()) + " bytes)");
      fs::remove_all(path);  // a FIFO left in its place would block the fixture's writer
      fx::write_fixture_show(show, options);
      if (fault.name == "missing") {
        fs::remove(path);
      } else if (fault.name == "fifo") {
        fs::remove(path);
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      } else if (fault.name == "directory") {
        fs::remove(path);
        fs::create_directory(path);
      } else {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(fault.bytes.data()), static_cast<std::streamsize>(fault.bytes.size()));
      }
      const std::vector<std::string> before = listing(show);
      ShowRunResult r = run_show_phase(show);
      EXPECT_EQ(r.status, 0) << "every failure ends with status 0, and so does the show";
      std::set<std::string> allowed = allowed_messages(f, fault.name);
      EXPECT_TRUE(allowed.count(r.out)) << "printed: \"" << r.out << "\"";
      EXPECT_EQ(listing(show), before) << "the show phase writes nothing";
      EXPECT_FALSE(device_left(r)) << "its device is removed when it ends";
    }
  }
}

TEST_F(ShowFaults, TheWholeChainWithEachDataFileMissing) {
  // Under the host, the launcher writes and runs its batch file, the show
  // phase ends on the missing file, and the launcher still cleans up and
  // says goodbye. (Without a player in the directory the batch file's two
  // player lines fail, which the interpreter reports and goes past.)
  if (access(kHost.c_str(), X_OK) != 0) GTEST_SKIP() << "the host is not built: " << kHost;
  vemo::testkit::TempDir tmp;
  const std::string show = tmp.path() + "/show";
  fx::FixtureOptions options;
  options.script_lines = {"1111", "DOTS", "****", "3333", "TILES", "****", "4444", "AGAIN", "****"};
  const std::string farewell = "Tanks for visaing VEMO!\n";
  for (const DataFile& f : kFiles) {
    SCOPED_TRACE(f.name);
    fx::write_fixture_show(show, options);
    fs::remove(show + "/" + f.name);
    const std::vector<std::string> before = listing(show);
    ShowRunResult r = run_show_phase(show, true);
    EXPECT_EQ(r.status, 0);
    const std::string message = *allowed_messages(f, "missing").begin();
    EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), farewell.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - farewell.size()), farewell);
    EXPECT_EQ(listing(show), before) << "no batch file and no copy of the player left";
    EXPECT_FALSE(device_left(r)) << "the host removes the run's device";
  }
}

TEST_F(ShowFaults, TheWholeChainWithAFifoInThePlayersPlace) {
  // The batch file's copy and the music player meet a FIFO that nobody
  // writes or reads: each says so at once and the run goes on to its end.
  if (access(kHost.c_str(), X_OK) != 0) GTEST_SKIP() << "the host is not built: " << kHost;
  const std::string player = std::string(VEMO_BINARY_DIR) + "/tools/music/vemomuz";
  const std::string music = std::string(VEMO_BINARY_DIR) + "/tools/music/vemodata.911";
  if (access(player.c_str(), X_OK) != 0) GTEST_SKIP() << "the music player is not built: " << player;
  struct Case {
    const char* fifo;
    const char* message;
  };
  const Case cases[] = {
      {"vemodata.69", "Cannot copy vemodata.69 to vemomuz.exe: vemodata.69 is not a regular file\n"},
      {"vemomuz.exe", "Cannot copy vemodata.69 to vemomuz.exe: vemomuz.exe is not a regular file\n"},
      {"vemodata.911", "vemomuz: cannot open vemodata.911: not a regular file\n"},
  };
  vemo::testkit::TempDir tmp;
  const std::string show = tmp.path() + "/show";
  fx::FixtureOptions options;
  options.use_script_lines = true;  // the end marker alone: intro, title, finale
  options.player = player;
  options.music = music;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    fs::remove_all(show);
    fx::write_fixture_show(show, options);
    fs::remove(show + "/" + c.fifo);
    ASSERT_EQ(mkfifo((show + "/" + c.fifo).c_str(), 0755), 0);
    ShowRunResult r = run_show_phase(show, true);
    EXPECT_EQ(r.status, 0);
    const std::vector<uint8_t> err = vemo::testkit::read_file(show + "/../out.txt.err");
    const std::string both = r.out + std::string(err.begin(), err.end());
    EXPECT_NE(both.find(c.message), std::string::npos) << both;
    EXPECT_NE(r.out.find("Tanks for visaing VEMO!\n"), std::string::npos) << r.out;
    EXPECT_FALSE(device_left(r));
  }
}

TEST_F(ShowFaults, AnUntouchedShowRunsToItsEndWithoutAWord) {
  vemo::testkit::TempDir tmp;
  const std::string show = tmp.path() + "/show";
  fx::write_fixture_show(show);
  const std::vector<std::string> before = listing(show);
  ShowRunResult r = run_show_phase(show);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listing(show), before);
  EXPECT_FALSE(device_left(r));
}

}  // namespace
