// Reading pictures and videos: PNGs through libpng (palette PNGs keep their
// indices), everything else through ffmpeg, brought to 320x200 by --fit
// (whole, with borders) or --crop (filling, cut), for a screen shown 4:3.
#include "image.h"

#include "animation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test_util.h"
#include "testkit/testkit.h"

namespace vemo::kit {
namespace {

const uint8_t* pixel(const RgbaImage& img, int x, int y) { return &img.rgba[4 * (y * img.width + x)]; }

TEST(LoadImage, PalettePngsKeepTheirIndicesAndPalette) {
  testkit::TempDir dir;
  IndexedImage in = test::indexed_picture(2);
  write_png("p.png", in);
  LoadedImage img = load_image("p.png", Fit::none);
  ASSERT_TRUE(img.indexed.has_value());
  EXPECT_EQ(img.indexed->pixels, in.pixels);
  EXPECT_EQ(img.indexed->palette, in.palette);
  ASSERT_EQ(img.rgba.width, 320);
  EXPECT_EQ(pixel(img.rgba, 5, 7)[1], in.palette[3 * in.pixels[7 * 320 + 5] + 1]);
}

TEST(LoadImage, OtherFormatsComeThroughFfmpeg) {
  testkit::TempDir dir;
  // A red left half and a blue right half, as a BMP of 320x200.
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i color=red:size=160x200 -f lavfi -i color=blue:size=160x200 "
                    "-filter_complex hstack -frames:v 1 p.bmp");
  LoadedImage img = load_image("p.bmp", Fit::none);
  EXPECT_FALSE(img.indexed.has_value());
  ASSERT_EQ(img.rgba.width, 320);
  ASSERT_EQ(img.rgba.height, 200);
  EXPECT_GT(pixel(img.rgba, 10, 100)[0], 240);
  EXPECT_GT(pixel(img.rgba, 310, 100)[2], 240);
}

TEST(LoadImage, FitAndCropBringAnySizeToTheScreen) {
  testkit::TempDir dir;
  // 800x300, wider than 4:3: white with a black frame 20 pixels wide.
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i color=black:size=800x300 -vf "
                    "drawbox=x=20:y=20:w=760:h=260:color=white:t=fill -frames:v 1 wide.png");
  struct Case {
    Fit fit;
    int x, y;
    bool white;
    const char* rule;
  };
  // Fit: scaled by 0.4, 800 wide becomes 320 and 300 rows of square
  // pixels 120 rows of a 4:3 box 240 high, which are 100 of the screen's
  // 200, rows 50-149; the frame is 8 pixels across, 7 rows down.
  // Crop: scaled by 0.8 to 640x200 and cut to the middle 320; the frame is
  // 13 rows at the top, and 160 columns are cut from each side.
  const Case cases[] = {
      {Fit::fit, 160, 45, false, "fit: a black border above the picture"},
      {Fit::fit, 160, 100, true, "fit: the picture in the middle"},
      {Fit::fit, 160, 53, false, "fit: the picture's frame, scaled"},
      {Fit::fit, 160, 60, true, "fit: the picture inside its frame"},
      {Fit::fit, 4, 100, false, "fit: the frame at the left edge"},
      {Fit::crop, 160, 5, false, "crop: the frame's top stays"},
      {Fit::crop, 160, 20, true, "crop: the picture fills the screen's height"},
      {Fit::crop, 0, 100, true, "crop: its sides are cut off, frame and all"},
  };
  const LoadedImage fitted = load_image("wide.png", Fit::fit), cropped = load_image("wide.png", Fit::crop);
  for (const auto& c : cases) {
    const LoadedImage& img = c.fit == Fit::fit ? fitted : cropped;
    ASSERT_EQ(img.rgba.width, 320) << c.rule;
    ASSERT_EQ(img.rgba.height, 200) << c.rule;
    EXPECT_EQ(pixel(img.rgba, c.x, c.y)[0] > 128, c.white) << c.rule;
  }
  EXPECT_EQ(load_image("wide.png", Fit::none).rgba.width, 800) << "no fit: the file's own size";
}

TEST(LoadVideoFrames, GivesEveryFrameOfAGif) {
  testkit::TempDir dir;
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x100:rate=10 -frames:v 6 a.gif");
  auto frames = load_video_frames("a.gif", Fit::fit);
  ASSERT_EQ(frames.size(), 6u);
  for (const auto& f : frames) EXPECT_EQ(f.rgba.size(), 320u * 200 * 4);
  EXPECT_NE(frames[0].rgba, frames[5].rgba);
  EXPECT_THROW(load_video_frames("a.gif", Fit::none), Error) << "160x100 needs --fit or --crop";
}

// Every frame of each kind of clip an author has, counted as ffprobe counts
// them, and the rate it was made at. ffprobe cannot count the frames of an
// animated WebP where ffmpeg does not read one (before ffmpeg 7); there the
// count is the one the clip was written with.
TEST(LoadClip, ReadsEveryFrameOfEachKindOfClipAtItsOwnRate) {
  struct Case {
    const char* kind;
    const char* make;  // the ffmpeg output options and file
    const char* file;
    int frames;
    double fps;
    Fit fit;
  };
  const Case cases[] = {
      {"APNG", "-frames:v 7 -plays 0 -f apng", "a.png", 7, 12, Fit::none},
      {"APNG to be fitted", "-frames:v 5 -plays 0 -f apng", "small.apng", 5, 12, Fit::fit},
      {"animated GIF", "-frames:v 6", "a.gif", 6, 12, Fit::crop},
      {"animated WebP", "-frames:v 9 -loop 0 -c:v libwebp_anim -lossless 1", "a.webp", 9, 12, Fit::none},
      {"animated WebP to be fitted", "-frames:v 4 -loop 0 -c:v libwebp_anim", "small.webp", 4, 12, Fit::fit},
      {"video", "-frames:v 8 -c:v mpeg4 -q:v 2", "a.mp4", 8, 12, Fit::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testkit::TempDir dir;
    const char* size = c.fit == Fit::none ? "320x200" : "160x100";
    test::run_command(std::string("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=") + size +
                      ":rate=12 " + c.make + " " + c.file);
    const std::string counted = test::run_command(
        std::string("ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                    "-of csv=p=0 ") + c.file + " || true");
    const int by_ffprobe = std::atoi(counted.c_str());
    const int expected = by_ffprobe > 0 ? by_ffprobe : c.frames;
    EXPECT_EQ(expected, c.frames) << "ffprobe counts the frames written";
    // A WebP to be scaled goes to ffmpeg through a temporary file, which
    // has no name to be left behind.
    std::filesystem::create_directory("tmp");
    setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
    Clip clip = load_clip(c.file, c.fit);
    unsetenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::is_empty("tmp"));
    ASSERT_EQ(clip.frames.size(), static_cast<size_t>(expected));
    for (const auto& f : clip.frames) {
      ASSERT_EQ(f.width, 320);
      ASSERT_EQ(f.height, 200);
      ASSERT_EQ(f.rgba.size(), 320u * 200 * 4);
    }
    EXPECT_NE(clip.frames.front().rgba, clip.frames.back().rgba) << "each frame its own, not the first again";
    EXPECT_NEAR(clip.fps, c.fps, 0.5);
    if (c.fit != Fit::none) {
      EXPECT_THROW(load_clip(c.file, Fit::none), Error) << "160x100 needs --fit or --crop";
    }
    // As vemokit animation takes its arguments: an APNG is no still PNG.
    AnimationSources sources = read_animation_sources({c.file}, c.fit);
    EXPECT_EQ(sources.rgba.size(), static_cast<size_t>(expected));
    EXPECT_NEAR(sources.fps, c.fps, 0.5);
    EXPECT_EQ(sources.fps_from, c.file);
  }
}

TEST(LoadClip, TellsAnAnimatedPictureFromAStillOne) {
  testkit::TempDir dir;
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200:rate=5 -frames:v 3 -f apng moving.png");
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200 -frames:v 1 still.png");
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200:rate=5 -frames:v 3 -loop 0 "
                    "-c:v libwebp_anim moving.webp");
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x200 -frames:v 1 -c:v libwebp still.webp");
  EXPECT_TRUE(is_animated_png("moving.png"));
  EXPECT_FALSE(is_animated_png("still.png"));
  EXPECT_FALSE(is_animated_png("moving.webp"));
  EXPECT_TRUE(is_animated_webp("moving.webp"));
  EXPECT_FALSE(is_animated_webp("still.webp"));
  EXPECT_FALSE(is_animated_webp("still.png"));
  EXPECT_EQ(load_clip("still.webp", Fit::none).frames.size(), 1u) << "a still WebP is one frame, through ffmpeg";
}

TEST(LoadClip, RefusesWhatIsNoClipWithTheReason) {
  testkit::TempDir dir;
  dir.write("notes.txt", "these are not frames\n");
  dir.write("cut.webp", std::string("RIFF\x40\0\0\0WEBPVP8X\x0a\0\0\0\x02\0\0\0", 24) + std::string(10, '\0'));
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"missing.gif", "cannot open missing.gif: No such file or directory"},
      {"notes.txt", "notes.txt is not a picture or video ffmpeg can read: Invalid data found when processing input"},
      {"cut.webp", "cannot read cut.webp: not an animated WebP that libwebp can read"},
  };
  for (const auto& c : cases) {
    try {
      load_clip(c.file, Fit::fit);
      ADD_FAILURE() << c.file << " was read";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST(LoadImage, NamesTheFileItCannotRead) {
  testkit::TempDir dir;
  dir.write("broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
  for (const char* name : {"missing.png", "broken.png"}) {
    try {
      load_image(name, Fit::none);
      ADD_FAILURE() << name << " was read";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(LoadImage, SaysInWordsWhatFfmpegCannotRead) {
  // One line in the kit's words, with ffmpeg's reason in a few: never the
  // decoder's raw line on stderr.
  testkit::TempDir dir;
  dir.write("words.jpg", "not a picture at all\n");
  dir.write("cut.gif", "GIF89a");
  dir.write("-dash.gif", "GIF89a");
  dir.write("colon:name.gif", "GIF89a");
  struct Case {
    const char* name;
    bool video;
    const char* message;
  };
  const Case cases[] = {
      {"words.jpg", false, "words.jpg is not a picture ffmpeg can read: No JPEG data found in image"},
      {"cut.gif", true, "cut.gif is not a picture or video ffmpeg can read: Invalid data found when processing input"},
      {"-dash.gif", false, "-dash.gif is not a picture ffmpeg can read: Invalid data found when processing input"},
      {"colon:name.gif", true, "colon:name.gif is not a picture or video ffmpeg can read: Invalid data found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    try {
      if (c.video) load_video_frames(c.name, Fit::fit);
      else load_image(c.name, Fit::fit);
      ADD_FAILURE() << "it was read";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(LoadImage, ComposesTransparentPartsOntoBlack) {
  testkit::TempDir dir;
  // Half-transparent red over a white that is opaque, through libpng and
  // through ffmpeg.
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i color=red@0.5:size=320x200,format=rgba -frames:v 1 a.png");
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i color=red@0.5:size=320x200,format=rgba -frames:v 1 a.webp");
  test::run_command("ffmpeg -nostdin -v error -f lavfi -i color=white:size=320x200 -frames:v 1 -pix_fmt rgb24 b.png");
  for (const char* name : {"a.png", "a.webp"}) {
    SCOPED_TRACE(name);
    LoadedImage img = load_image(name, Fit::none);
    EXPECT_TRUE(img.transparent);
    ASSERT_EQ(img.rgba.rgba.size(), 320u * 200 * 4);
    EXPECT_NEAR(img.rgba.rgba[0], 128, 2);
    EXPECT_EQ(img.rgba.rgba[1], 0);
    EXPECT_EQ(img.rgba.rgba[3], 255);
  }
  LoadedImage opaque = load_image("b.png", Fit::none);
  EXPECT_FALSE(opaque.transparent);
  EXPECT_EQ(opaque.rgba.rgba[0], 255);
  bool transparent = false;
  auto frames = load_video_frames("a.webp", Fit::none, &transparent);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(transparent);
  EXPECT_NEAR(frames[0].rgba[4000], 128, 2);
}

}  // namespace
}  // namespace vemo::kit
