// showgen: renders the pictures and animation frames of the default show as
// PNG files, for the kit to encode into the show's data files.
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "animations.h"
#include "canvas.h"
#include "pictures.h"
#include "vemo_version.h"

namespace {

using namespace vemo::showgen;

constexpr const char* kUsage =
    "Usage: showgen [--fonts DIR] [--only NAME] [--jobs N] OUTDIR\n"
    "Renders the default show's pictures and animation frames into OUTDIR:\n"
    "  sunset.png spheres.png landscape.png finale.png   pictures in full colour\n"
    "  title.png planet.png ballroom.png                 palette PNGs: pictures\n"
    "      drawn in a palette of their own, whose indices must be kept\n"
    "  torus/NNN.png tunnel/NNN.png                      animation frames\n"
    "The same sources always give the same files.\n"
    "Options:\n"
    "  --fonts DIR   directory holding DejaVuSans-Bold.ttf (default: " VEMO_DEJAVU_DIR ")\n"
    "  --only NAME   render only this item (sunset, spheres, landscape, finale,\n"
    "                title, planet, ballroom, torus, tunnel)\n"
    "  --jobs N      render on N threads (default: one per processor)\n"
    "  -h, --help    show this help\n"
    "  --version     show the version\n"
    "Exit status: 0 done, 1 a file could not be written, 2 a bad command line.\n";

constexpr int kTorusFrames = VEMO_TORUS_FRAMES;
constexpr int kTunnelFrames = VEMO_TUNNEL_FRAMES;

// Creates only the last part of the path, so its parent must exist. A directory left by an earlier
// run is accepted.
void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
    throw std::runtime_error(path + ": cannot create directory: " + std::strerror(errno));
}

void write_indexed(const std::string& path, const IndexedPicture& pic) {
  write_indexed_png(path, kWidth, kHeight, pic.indices, pic.palette);
}

std::string frame_path(const std::string& out, const std::string& name, int i) {
  char file[32];
  std::snprintf(file, sizeof file, "/%03d.png", i);
  return out + "/" + name + file;
}

// The frames of one animation share an item name, so --only torus selects the whole set.
struct Job {
  std::string item;
  std::function<void()> render;
};

// Runs the jobs on up to `threads` threads; the first error wins.
void run_jobs(const std::vector<Job>& jobs, unsigned threads) {
  // Workers claim a job by incrementing this index, so no job runs twice.
  std::atomic<size_t> next{0};
  std::mutex failed_lock;
  std::string failed;
  auto worker = [&] {
    for (size_t i; (i = next++) < jobs.size();) {
      // An exception leaving a thread's function would end the program, so its message is kept for
      // the calling thread to throw.
      try {
        jobs[i].render();
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(failed_lock);
        if (failed.empty()) failed = e.what();
        // Moving the index past the end stops workers from taking new jobs; those already
        // rendering still finish.
        next = jobs.size();
      }
    }
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works too: 4 threads means 3 in the pool.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  // After the joins no worker can touch failed, so it is read without the lock.
  for (std::thread& t : pool) t.join();
  if (!failed.empty()) throw std::runtime_error(failed);
}

}  // namespace

// Settles the command line first, then builds the full job table, narrows it to the --only item,
// and creates directories just before the threads start. A bad command line therefore creates no
// output directory.
int main(int argc, char** argv) {
  Fonts fonts{VEMO_DEJAVU_DIR};
  std::string only, out;
  // hardware_concurrency may return 0 when the count is unknown, and at least one thread is
  // wanted.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  CLI::App app("", "showgen");
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", version_line("showgen"));
  // Unrecognised arguments are collected instead of raising a parse error; the loop after parsing
  // sorts them into unknown options and directories.
  app.allow_extras();
  std::optional<std::string> jobs_text;
  std::vector<std::string> dirs;
  app.add_option("--fonts", fonts.dir);
  app.add_option("--only", only);
  app.add_option("--jobs", jobs_text);
  app.add_option("OUTDIR", dirs);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(kUsage, stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::puts(version_line("showgen").c_str());
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error("showgen", e.what());
  }
  for (const std::string& extra : app.remaining()) {
    if (!extra.empty() && extra[0] == '-') {
      return usage_error("showgen", "unknown option '" + extra + "'");
    }
    dirs.push_back(extra);
  }
  if (jobs_text) {
    char* end = nullptr;
    long n = std::strtol(jobs_text->c_str(), &end, 10);
    // strtol stops at the first character that is no digit, so *end catches 8x. A number too large
    // for long comes back as LONG_MAX and fails the upper limit.
    if (jobs_text->empty() || *end || n < 1 || n > 256) {
      return usage_error("showgen", "--jobs wants a number from 1 to 256, not '" + *jobs_text + "'");
    }
    threads = unsigned(n);
  }
  if (dirs.size() > 1) return usage_error("showgen", "more than one output directory");
  if (dirs.empty()) return usage_error("showgen", "no output directory given");
  out = dirs[0];

  // The closures hold out and fonts by reference; both outlive the rendering because run_jobs
  // joins its threads before it returns.
  std::vector<Job> jobs = {
      {"sunset", [&] { write_png(out + "/sunset.png", render_sunset()); }},
      {"spheres", [&] { write_png(out + "/spheres.png", render_spheres()); }},
      {"landscape", [&] { write_png(out + "/landscape.png", render_landscape()); }},
      {"finale", [&] { write_png(out + "/finale.png", render_finale(fonts)); }},
      {"title", [&] { write_indexed(out + "/title.png", render_title(fonts)); }},
      {"planet", [&] { write_indexed(out + "/planet.png", render_planet()); }},
      {"ballroom", [&] { write_indexed(out + "/ballroom.png", render_ball_room()); }},
  };
  // The frame number is captured by value, since the loop is over by the time a frame renders.
  for (int i = 0; i < kTorusFrames; ++i)
    jobs.push_back({"torus", [&, i] { write_png(frame_path(out, "torus", i), render_torus_frame(i, kTorusFrames)); }});
  for (int i = 0; i < kTunnelFrames; ++i)
    jobs.push_back(
        {"tunnel", [&, i] { write_png(frame_path(out, "tunnel", i), render_tunnel_frame(i, kTunnelFrames)); }});

  if (!only.empty()) {
    std::vector<Job> chosen;
    for (const Job& j : jobs)
      if (j.item == only) chosen.push_back(j);
    // An unknown name counts as a bad command line, hence status 2 rather than 1.
    if (chosen.empty()) {
      std::fprintf(stderr, "showgen: no item named '%s'\n", only.c_str());
      return 2;
    }
    jobs = chosen;
  }
  try {
    // The directories must stand before a worker writes into them, and out comes first because the
    // others lie inside it.
    make_dir(out);
    if (only.empty() || only == "torus") make_dir(out + "/torus");
    if (only.empty() || only == "tunnel") make_dir(out + "/tunnel");
    run_jobs(jobs, threads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "showgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
