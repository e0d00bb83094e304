// A show directory on a read-only file system, as on a CD-ROM: the launcher
// cannot write its batch file, says so and ends with status 0 before the
// display is touched; nothing is left running and the directory is as it
// was. The directory is a tmpfs mounted read-only in a mount namespace of
// the test's own, so nothing outlives the test; where that needs privileges
// the test is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testkit/testkit.h"

namespace {

const std::string kBin = VEMO_BINARY_DIR;

std::string output_of(const std::string& cmd, int* status) {
  std::string out;
  *status = vemo::testkit::shell(cmd, &out);
  return out;
}

TEST(ReadOnlyShow, TheLauncherSaysItCannotWriteItsBatchFileAndEndsCleanly) {
  int status = -1;
  output_of("unshare -m sh -c 'mount -t tmpfs tmpfs /mnt && mount -o remount,ro /mnt' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "no private mounts here (needs root)";

  vemo::testkit::TempDir dir;
  std::string show = dir.path() + "/show";
  ASSERT_EQ(std::system((kBin + "/tests/fixtures/vemo-fixture-show " + show).c_str()), 0);
  // In the namespace: the show copied onto a tmpfs, which is then made
  // read-only; vemo-play runs there; afterwards the listing of the
  // directory and the processes still running under a vemo device.
  std::string script =
      "set -e; mkdir -p " + dir.path() + "/ro; mount -t tmpfs tmpfs " + dir.path() + "/ro; cp -a " + show +
      "/. " + dir.path() + "/ro/; ls -a " + dir.path() + "/ro > " + dir.path() + "/before; mount -o remount,ro " +
      dir.path() + "/ro; set +e; " + kBin + "/src/platform/vemo-play -C " + dir.path() +
      "/ro --headless --frame-log " + dir.path() + "/frames.log; echo \"status $?\"; ls -a " + dir.path() +
      "/ro > " + dir.path() + "/after";
  std::string out = output_of("unshare -m sh -c '" + script + "' 2>&1", &status);
  EXPECT_NE(out.find("Cannot create vemoooh!.bat: Read-only file system"), std::string::npos) << out;
  EXPECT_NE(out.find("status 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("Tanks for visaing VEMO!"), std::string::npos) << "the launcher ended before its farewell";
  auto before = vemo::testkit::read_file(dir.path() + "/before");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(vemo::testkit::read_file(dir.path() + "/after"), before) << "nothing written, nothing left";
  // The display was never touched: every retrace the host saw was text mode.
  auto log = vemo::testkit::read_file(dir.path() + "/frames.log");
  EXPECT_EQ(std::string(log.begin(), log.end()).find(" 13 "), std::string::npos);
}

// The bundled show where its user may not write (an installation under
// /usr, say): vemo-play without -C plays it from a private copy, to the
// farewell, and leaves neither the copy nor a file in the show behind. Here
// the build's show is bound read-only over itself in the namespace.
TEST(ReadOnlyShow, TheBundledShowPlaysFromACopyWhereItCannotBeWritten) {
  int status = -1;
  output_of("unshare -m sh -c 'mount -t tmpfs tmpfs /mnt && mount -o remount,ro /mnt' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "no private mounts here (needs root)";
  const std::string show = kBin + "/show";
  if (!vemo::testkit::read_file(show + "/vemodata.008").size()) GTEST_SKIP() << "the default show is not built";

  vemo::testkit::TempDir dir;
  const std::string tmp = dir.path() + "/tmp";
  std::string script = "set -e; mkdir -p " + tmp + "; ls -a " + show + " > " + dir.path() + "/before; mount --bind " +
                       show + " " + show + "; mount -o remount,ro,bind " + show + "; set +e; TMPDIR=" + tmp + " " +
                       kBin + "/src/platform/vemo-play --headless --speed native --frame-log " + dir.path() +
                       "/frames.log; echo \"status $?\"; ls -a " + show + " > " + dir.path() + "/after";
  std::string out = output_of("unshare -m sh -c '" + script + "' 2>&1", &status);
  EXPECT_NE(out.find("status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("Tanks for visaing VEMO!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cannot create"), std::string::npos) << out;
  EXPECT_GT(vemo::testkit::lines_of(dir.path() + "/frames.log").size(), 5000u) << "the whole show ran";
  EXPECT_EQ(vemo::testkit::read_file(dir.path() + "/after"), vemo::testkit::read_file(dir.path() + "/before"));
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(tmp, ec)) << "the copy is gone";
}

// The same bundled show with a temporary directory that cannot take its
// copy: missing, read-only, or with too little room for the copy or for
// what the launcher writes beside it (its batch file and the player's
// copy). The run says why in one line and ends with status 1 before the
// show starts, and leaves nothing in the temporary directory.
TEST(ReadOnlyShow, TheBundledShowWithNoRoomForItsCopyIsRefusedWithTheCause) {
  int status = -1;
  output_of("unshare -m sh -c 'mount -t tmpfs tmpfs /mnt && mount -o remount,ro /mnt' 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "no private mounts here (needs root)";
  const std::string show = kBin + "/show";
  if (!vemo::testkit::read_file(show + "/vemodata.008").size()) GTEST_SKIP() << "the default show is not built";
  uintmax_t show_bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(show))
    if (e.is_regular_file()) show_bytes += (e.file_size() + 4095) / 4096 * 4096;
  const uintmax_t player_bytes = std::filesystem::file_size(show + "/vemodata.69");
  struct Case {
    const char* rule;
    std::string make_tmp;  // shell commands that make $T what the case needs
    const char* cause;
  };
  const Case cases[] = {
      {"a missing directory", "", "No such file or directory"},
      {"a read-only directory", "mkdir $T; mount -t tmpfs tmpfs $T; mount -o remount,ro $T", "Read-only file system"},
      {"no room for the copy", "mkdir $T; mount -t tmpfs -o size=1m tmpfs $T", "No space left on device"},
      {"no room for the player's copy beside it",
       "mkdir $T; mount -t tmpfs -o size=" + std::to_string(show_bytes + player_bytes / 2) + " tmpfs $T",
       "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    vemo::testkit::TempDir dir;
    const std::string tmp = dir.path() + "/tmp";
    std::string script = "set -e; T=" + tmp + "; " + c.make_tmp + (c.make_tmp.empty() ? "" : "; ") + "mount --bind " +
                         show + " " + show + "; mount -o remount,ro,bind " + show + "; set +e; TMPDIR=" + tmp + " " +
                         kBin + "/src/platform/vemo-play --headless --speed native --frame-log " + dir.path() +
                         "/frames.log; echo \"status $?\"; ls -A $T 2>/dev/null";
    std::string out = output_of("unshare -m sh -c '" + script + "' 2>&1", &status);
    EXPECT_EQ(out, "vemo-play: " + std::filesystem::canonical(show).string() +
                       " cannot be written, and no copy of it can be made in " + tmp + ": " + c.cause + "\nstatus 1\n")
        << "one line with the cause, status 1, and the temporary directory as it was";
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/frames.log")) << "refused before the run began";
  }
}

}  // namespace
