// What a user brings from DOS: a show whose files have the upper-case names
// of a DOS disk, and the habit of starting the show by typing its name in
// its directory. Both on the fixture show, headless, seen through the frame
// log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "fixture_show.h"
#include "main/show.h"
#include "testkit/testkit.h"

namespace {

using namespace vemo::testkit;
namespace fx = vemo::fixtures;
namespace fs = std::filesystem;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_script(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// The fixture show with the real music player, when it is built.
fx::FixtureOptions with_music() {
  fx::FixtureOptions options;
  if (fs::exists(built("tools/music/vemomuz")) && fs::exists(built("tools/music/vemodata.911"))) {
    options.player = built("tools/music/vemomuz");
    options.music = built("tools/music/vemodata.911");
  }
  return options;
}

// A stand-in for the show built for the web in `dir`/player: the files
// vemokit web takes from it, and the page's template.
std::string stand_in_player(const std::string& dir) {
  const std::string player = dir + "/player";
  fs::create_directories(player);
  for (const char* f : {"vemo.js", "vemo.wasm", "vemo-page.js", "vemo-page.css"}) std::ofstream(player + "/" + f) << f;
  std::ofstream(player + "/index.html") << "<html><!--vemo-show--></html>";
  return player;
}

// A headless run of the show in `dir` under vemo-play, its frames in
// `log` and its music in `wav`.
Finished play(const std::string& dir, const std::string& log, const std::string& wav) {
  return run_program({built("src/platform/vemo-play"), "--headless", "--speed", "native", "-C", dir, "--frame-log", log},
                     "", {"SDL_AUDIODRIVER=dummy", "VEMO_AUDIO_OUT=" + wav});
}

// Each way a DOS disk may name the files, applied to the lower-case names.
struct Naming {
  const char* what;
  std::function<std::string(const std::string&)> rename;
};
const Naming kNamings[] = {
    {"all upper case", [](const std::string& n) { return upper(n); }},
    {"one file upper case", [](const std::string& n) { return n == "vemodata.007" ? upper(n) : n; }},
    {"mixed", [](const std::string& n) {
       const int digit = n.back() - '0';
       return digit % 3 == 0 ? n : digit % 3 == 1 ? upper(n) : "VemoData" + n.substr(8);
     }},
};

TEST(FromDos, AShowInAnyCasePlaysAsTheSameShowInLowerCase) {
  TempDir dir;
  const fx::FixtureOptions options = with_music();
  const bool music = !options.player.empty();
  fx::write_fixture_show(dir.path() + "/lower", options);
  Finished lower = play(dir.path() + "/lower", dir.path() + "/lower.log", dir.path() + "/lower.wav");
  ASSERT_EQ(lower.status, 0) << lower.err;
  const auto want = lines_of(dir.path() + "/lower.log");
  ASSERT_EQ(want.size(), fx::kDefaultShowRetraces);
  std::string kit_out;
  const int kit_status = shell("'" + built("tools/vemokit/vemokit") + "' check '" + dir.path() + "/lower' 2>&1", &kit_out);

  for (const Naming& n : kNamings) {
    SCOPED_TRACE(n.what);
    const std::string show = dir.path() + "/" + n.what;
    fx::write_fixture_show(show, options);
    std::map<std::string, std::string> bytes;  // by the name the show asks for
    for (const auto& e : fs::directory_iterator(show)) {
      const std::string name = e.path().filename().string();
      bytes[name] = contents(e.path().string());
      fs::rename(e.path(), show + "/" + n.rename(name));
    }
    ASSERT_TRUE(fs::exists(show + "/VEMODATA.007")) << "the font has a DOS name";

    // vemo-play takes it for a show, and its look finds every file.
    Finished r = play(show, show + ".log", show + ".wav");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("missing"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("holds no show"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Go away you svedu!"), std::string::npos) << r.out;
    // The show and the player open every file: the same frames and music.
    EXPECT_EQ(lines_of(show + ".log"), want);
    if (music) {
      EXPECT_EQ(r.err.find("cannot open"), std::string::npos) << r.err;
      EXPECT_GT(contents(show + ".wav").size(), 44u) << "the player found its music";
      EXPECT_TRUE(contents(show + ".wav") == contents(dir.path() + "/lower.wav")) << "the same music";
    }

    // vemokit check finds what it finds in the lower-case show.
    std::string out;
    EXPECT_EQ(shell("'" + built("tools/vemokit/vemokit") + "' check '" + show + "' 2>&1", &out), kit_status) << out;
    EXPECT_EQ(out.find("missing"), std::string::npos) << out;
    EXPECT_EQ(split_lines(out).size(), split_lines(kit_out).size()) << out << "\nagainst\n" << kit_out;

    // vemokit web gives the page the files by the names the show asks for.
    const std::string player = stand_in_player(dir.path());
    const std::string page = show + ".page";
    EXPECT_EQ(shell("'" + built("tools/vemokit/vemokit") + "' web --player '" + player + "' '" + show + "' '" + page +
                        "' 2>&1",
                    &out),
              0)
        << out;
    for (const auto& [name, b] : bytes) {
      if (name == "vemodata.69") continue;  // the player is the page's own program
      EXPECT_TRUE(contents(page + "/show/" + name) == b) << name << " is in the page as it is in the show";
    }
  }
}

TEST(FromDos, TwoFilesThatDifferOnlyInCaseAreNamedBothAndNeitherIsTaken) {
  TempDir dir;
  const std::string show = dir.path() + "/show";
  fx::write_fixture_show(show);
  fs::rename(show + "/vemodata.007", show + "/VEMODATA.007");
  fs::copy_file(show + "/VEMODATA.007", show + "/Vemodata.007");
  const std::string both = "VEMODATA.007 and Vemodata.007 differ only in case";

  Finished r = play(show, dir.path() + "/log", dir.path() + "/wav");
  EXPECT_NE(r.err.find("vemo-play: error: vemodata.007: " + both), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Go away you svedu!\n"), std::string::npos) << "the show opens neither font: " << r.out;

  std::string out;
  EXPECT_NE(shell("'" + built("tools/vemokit/vemokit") + "' check '" + show + "' 2>&1", &out), 0) << out;
  EXPECT_NE(out.find(both), std::string::npos) << out;

  const std::string player = stand_in_player(dir.path());
  EXPECT_NE(shell("'" + built("tools/vemokit/vemokit") + "' web --player '" + player + "' '" + show + "' '" +
                      dir.path() + "/page' 2>&1",
                  &out),
            0);
  EXPECT_NE(out.find(both), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.path() + "/page")) << "no page of a show that cannot be told";
}

// vemo.exe typed by hand in its directory, outside a run: it hands itself
// to vemo-play, which the test finds on PATH here as a script that adds a
// frame log and runs the real one.
TEST(ByHand, VemoExeInItsDirectoryPlaysAsVemoPlayDoes) {
  TempDir dir;
  const std::string show = fs::canonical(dir.path()).string() + "/show";
  fx::write_fixture_show(show);
  fs::copy_file(built("src/main/vemo.exe"), show + "/vemo.exe");
  fs::create_directories(dir.path() + "/bin");
  write_script(dir.path() + "/bin/vemo-play",
               "#!/bin/sh\necho \"$@\" >>'" + dir.path() + "/args'\nexec '" + built("src/platform/vemo-play") +
                   "' --frame-log \"$VEMO_TEST_LOG\" \"$@\"\n");
  const std::vector<std::string> by_hand_env = {"VEMO_DEVICE", "DISPLAY", "WAYLAND_DISPLAY",
                                                "PATH=" + dir.path() + "/bin:/usr/bin:/bin"};

  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the program's name
    std::vector<std::string> host;  // vemo-play's own run of the same
    const char* handed;             // the arguments the host was given
  } cases[] = {
      {"no argument: the launcher, the whole chain", {}, {"-C", show}, "-C SHOW"},
      {"the show-mode token: the show phase alone",
       {kShowModeToken},
       {"-C", show, "--", show + "/vemo.exe", kShowModeToken},
       "-C SHOW -- SHOW/vemo.exe TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir.path() + "/args");
    std::vector<std::string> argv = {"./vemo.exe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = by_hand_env;
    env.push_back("VEMO_TEST_LOG=" + dir.path() + "/by-hand.log");
    Finished r = run_program(argv, show, env);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string handed = c.handed;
    for (auto [from, to] : {std::pair<std::string, std::string>{"SHOW", show}, {"TOKEN", kShowModeToken}})
      for (size_t at; (at = handed.find(from)) != std::string::npos;) handed.replace(at, from.size(), to);
    EXPECT_EQ(lines_of(dir.path() + "/args"), std::vector<std::string>{handed});

    std::vector<std::string> host = {built("src/platform/vemo-play"), "--frame-log", dir.path() + "/host.log"};
    host.insert(host.end(), c.host.begin(), c.host.end());
    Finished h = run_program(host, "", {"VEMO_DEVICE", "DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(h.status, 0) << h.err;
    EXPECT_EQ(r.out, h.out) << "the same words on the console";
    const auto log = lines_of(dir.path() + "/by-hand.log");
    EXPECT_GT(log.size(), fx::kFinaleRetraces);
    EXPECT_EQ(log, lines_of(dir.path() + "/host.log"));
  }
}

// Where vemo.exe looks for vemo-play: beside it, in the build tree or the
// installed tree it lies in, then on PATH; without one it says how to start
// the show and fails. The vemo-play here only says what it was given.
TEST(ByHand, VemoExeFindsTheHostOfItsTree) {
  struct Case {
    const char* what;
    const char* program;  // where vemo.exe lies
    const char* host;     // where vemo-play lies ("" for none)
    bool on_path;
    const char* marker;   // a file that tells the tree ("" for none)
  } cases[] = {
      {"beside it", "myshow/vemo.exe", "myshow/vemo-play", false, ""},
      {"the bundled show of a build", "build/show/vemo.exe", "build/src/platform/vemo-play", false,
       "build/CMakeCache.txt"},
      {"the program of a build", "build/src/main/vemo.exe", "build/src/platform/vemo-play", false,
       "build/CMakeCache.txt"},
      {"the installed show", "usr/share/vemo/show/vemo.exe", "usr/bin/vemo-play", false, ""},
      {"the installed program", "usr/libexec/vemo/vemo.exe", "usr/bin/vemo-play", false, ""},
      {"on PATH", "myshow/vemo.exe", "bin/vemo-play", true, ""},
      {"nowhere", "myshow/vemo.exe", "", false, ""},
      {"a tree that is no build", "notbuild/show/vemo.exe", "notbuild/src/platform/vemo-play", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    const std::string program = root + "/" + c.program;
    const std::string here = fs::path(program).parent_path().string();
    fs::create_directories(here);
    fs::copy_file(built("src/main/vemo.exe"), program);
    if (*c.marker) std::ofstream(dir.path() + "/" + c.marker) << "";
    if (*c.host) {
      fs::create_directories(fs::path(dir.path() + "/" + c.host).parent_path());
      write_script(dir.path() + "/" + c.host, "#!/bin/sh\necho \"$@\" >'" + dir.path() + "/args'\nexit 7\n");
    }
    const std::string path = (c.on_path ? dir.path() + "/bin:" : std::string()) + "/usr/bin:/bin";
    Finished r = run_program({program, "one", "two words"}, dir.path(), {"VEMO_DEVICE", "PATH=" + path});
    const bool found = *c.host && std::string(c.what) != "a tree that is no build";
    if (found) {
      EXPECT_EQ(r.status, 7) << "vemo-play's own status: " << r.err;
      EXPECT_EQ(lines_of(dir.path() + "/args"),
                std::vector<std::string>{"-C " + here + " -- " + program + " one two words"});
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "vemo: the show plays under vemo-play, and there is none beside vemo.exe, in its tree or on PATH: "
                "start it with vemo-play -C '" + here + "'\n");
      EXPECT_EQ(r.out, "") << "the show did not run alone";
      EXPECT_FALSE(fs::exists(dir.path() + "/args"));
    }
  }
}

}  // namespace
