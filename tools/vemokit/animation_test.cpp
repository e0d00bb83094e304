// The FLI encoder: what it writes plays, in our own reader, in the show's
// player and in ffmpeg, as exactly the frames and palettes it was given, and
// it is never larger than COPY-only or BRUN-only files of the same frames.
#include "animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "display/vga.h"
#include "formats/fli.h"
#include "platform/device.h"
#include "platform/retrace.h"
#include "test_util.h"
#include "testkit/testkit.h"

namespace vemo::kit {
namespace {

using testkit::crc32_hex;

// Pixel value 0 stands for black in these tests, although entry 0 of this palette is red 0, green
// 0, blue 63. Red and blue change every four entries and green steps by 3 modulo 64, so no two of
// the 256 entries are equal and a misplaced entry shows up in a palette comparison.
IndexedImage blank_frame() {
  IndexedImage f;
  f.width = kWidth;
  f.height = kHeight;
  f.pixels.assign(kPixels, 0);
  for (int i = 0; i < 256; ++i) {
    f.palette[3 * i] = widen6(static_cast<uint8_t>(i / 4));
    f.palette[3 * i + 1] = widen6(static_cast<uint8_t>((i * 3) & 63));
    f.palette[3 * i + 2] = widen6(static_cast<uint8_t>(63 - i / 4));
  }
  return f;
}

// Test animations, each showing one way frames differ from the one before.
struct Animation {
  const char* name;
  std::vector<IndexedImage> frames;
};

// The order is part of the contract: other tests take all[0], the moving box, and all[3], the cuts
// to black, by index. Add new animations at the end.
std::vector<Animation> animations() {
  std::vector<Animation> all;
  {
    Animation a{"a box moving over a still background", {}};
    IndexedImage bg = test::indexed_picture(3);
    for (int k = 0; k < 8; ++k) {
      // The box is 40 pixels wide and moves 30, so neighbouring frames overlap by 10 columns, and
      // the new value 200 + k makes those change too. Frame 0 covers columns 10 to 49 and frame 7
      // columns 220 to 259, still inside the row.
      IndexedImage f = bg;
      for (int y = 50; y < 90; ++y)
        for (int x = 10 + 30 * k; x < 50 + 30 * k; ++x) f.pixels[y * kWidth + x] = static_cast<uint8_t>(200 + k);
      a.frames.push_back(f);
    }
    all.push_back(a);
  }
  {
    Animation a{"palette cycling over unchanged pixels", {}};
    IndexedImage f = test::indexed_picture(0);
    for (int k = 0; k < 6; ++k) {
      IndexedImage g = f;
      // Rotates entries 16 to 47 by k places and leaves the others alone. For k = 1 entry 16 takes
      // the colour of 17, and entry 47 wraps round to that of 16, as (47 - 16 + 1) % 32 is 0.
      for (int i = 16; i < 48; ++i)
        for (int c = 0; c < 3; ++c) g.palette[3 * i + c] = f.palette[3 * (16 + (i - 16 + k) % 32) + c];
      a.frames.push_back(g);
    }
    all.push_back(a);
  }
  {
    Animation a{"a plasma, every pixel changing every frame", {}};
    for (int k = 0; k < 5; ++k) {
      IndexedImage f = blank_frame();
      // The sum stays within 128 - 63 - 64 = 1 and 128 + 63 + 64 = 255, so the cast to a byte
      // cannot wrap.
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          f.pixels[y * kWidth + x] = static_cast<uint8_t>(
              128 + 63 * std::sin(x / 17.0 + k) + 64 * std::sin(std::hypot(x - 160, y - 100) / 9.0 - k));
      a.frames.push_back(f);
    }
    all.push_back(a);
  }
  {
    Animation a{"cuts to black and back, and frames that repeat", {}};
    IndexedImage black = blank_frame();
    IndexedImage pic = test::indexed_picture(1);
    // With one palette for the pictures, the cuts change pixels only. Otherwise the frames after a
    // cut would need a COLOR chunk, and the chunk lists that
    // WritesTheHeaderAndChoosesTheSmallForms expects would not hold.
    pic.palette = black.palette;
    IndexedImage dot = black;
    dot.pixels[100 * kWidth + 160] = 9;
    a.frames = {pic, pic, black, dot, dot};
    all.push_back(a);
  }
  {
    Animation a{"noise, where nothing compresses", {}};
    // The seed runs on from frame to frame, so each frame gets other noise. The top byte is used
    // because the low bits of such a generator repeat after a short period.
    uint32_t seed = 7;
    for (int k = 0; k < 3; ++k) {
      IndexedImage f = blank_frame();
      for (auto& p : f.pixels) p = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
      a.frames.push_back(f);
    }
    all.push_back(a);
  }
  {
    Animation a{"changes more than 255 pixels apart in one row", {}};
    IndexedImage f = blank_frame(), g = blank_frame();
    // Columns 3 to 299 lie unchanged between the two dots, 297 pixels, more than a one-byte skip
    // count can pass in one packet. The third dot is the very last pixel of the screen, index
    // 63999.
    g.pixels[10 * kWidth + 2] = 5;
    g.pixels[10 * kWidth + 300] = 6;
    g.pixels[199 * kWidth + 319] = 7;
    a.frames = {f, g};
    all.push_back(a);
  }
  {
    // A cellular automaton's look: sparse dots on black that all move each
    // frame. BLACK and then an LC delta from black is the smallest coding,
    // and the one that shows a cleared screen at the vintage speed.
    Animation a{"sparse dots on black, all moving", {}};
    for (int k = 0; k < 4; ++k) {
      IndexedImage f = blank_frame();
      uint32_t seed = 99 + k;
      // About one pixel in ten becomes a dot (26 of 256 values of the top byte). Its value is 1 to
      // 200, never 0, so a dot cannot vanish into the background.
      for (auto& p : f.pixels)
        if (((seed = seed * 1103515245 + 12345) >> 24) < 26) p = static_cast<uint8_t>(1 + (seed >> 16) % 200);
      a.frames.push_back(f);
    }
    all.push_back(a);
  }
  {
    // With one frame the ring frame leads from the picture to itself, the shortest loop there is.
    Animation a{"a single frame", {test::indexed_picture(2)}};
    all.push_back(a);
  }
  return all;
}

// Palettes are compared at six bits a component, which is what the file keeps. The 8-bit values
// given to the encoder may hold low bits that cannot come back.
Palette palette6(const IndexedImage& f) { return narrow(f.palette); }

TEST(EncodeFli, OurReaderDecodesEveryFrameAndTheRingFrame) {
  for (const auto& a : animations()) {
    auto file = encode_fli(a.frames, {});
    FliFile fli = read_fli(file, true);
    EXPECT_TRUE(fli.problems.empty()) << a.name << ": " << (fli.problems.empty() ? "" : fli.problems[0].message());
    ASSERT_EQ(fli.frames, a.frames.size()) << a.name;
    // Must stop the test on failure, since the loop below indexes decoded up to and including the
    // ring frame.
    ASSERT_EQ(fli.decoded.size(), a.frames.size() + 1) << a.name << ": the frames and the ring frame";
    // Runs one past the last frame on purpose: at k = size the remainder is 0, so the ring frame
    // has to show frame 0 again.
    for (size_t k = 0; k <= a.frames.size(); ++k) {
      const IndexedImage& want = a.frames[k % a.frames.size()];
      EXPECT_EQ(fli.decoded[k].pixels, want.pixels) << a.name << ", frame " << k;
      EXPECT_EQ(palette6(fli.decoded[k]), palette6(want)) << a.name << ", frame " << k;
    }
  }
}

// Where only the size counts (the native speed, no limit on the writes of
// a frame).
TEST(EncodeFli, IsNeverLargerThanCopyOrBrunOnly) {
  for (const auto& a : animations()) {
    // The budget of 0 matters here. With a limit on the writes the encoder may take a larger
    // coding to keep a frame whole, and then the size bounds below need not hold.
    size_t smallest = encode_fli(a.frames, {5, FrameCoding::smallest, 0}).size();
    size_t copy = encode_fli(a.frames, {5, FrameCoding::copy_only}).size();
    size_t brun = encode_fli(a.frames, {5, FrameCoding::brun_only}).size();
    EXPECT_LE(smallest, copy) << a.name;
    EXPECT_LE(smallest, brun) << a.name;
    // The single codings decode to the same frames.
    for (auto coding : {FrameCoding::copy_only, FrameCoding::brun_only}) {
      FliFile fli = read_fli(encode_fli(a.frames, {5, coding}), true);
      EXPECT_TRUE(fli.problems.empty()) << a.name;
      ASSERT_EQ(fli.decoded.size(), a.frames.size() + 1) << a.name;
      EXPECT_EQ(fli.decoded.back().pixels, a.frames[0].pixels) << a.name;
    }
  }
}

TEST(EncodeFli, WritesTheHeaderAndChoosesTheSmallForms) {
  auto all = animations();
  // Depends on the order in which animations() builds its list.
  const Animation& cuts = all[3];  // pic, pic, black, dot, dot
  auto file = encode_fli(cuts.frames, {7, FrameCoding::smallest, 0});
  // Reads a little-endian 16-bit value, so the magic AF11h lies in the file as 11h, AFh.
  auto u16 = [&](size_t at) { return file[at] | file[at + 1] << 8; };
  EXPECT_EQ(file[0] | file[1] << 8 | file[2] << 16 | file[3] << 24, static_cast<int>(file.size()));
  EXPECT_EQ(u16(4), 0xAF11);
  EXPECT_EQ(u16(6), 5) << "frames, the ring frame not counted";
  EXPECT_EQ(u16(8), 320);
  EXPECT_EQ(u16(10), 200);
  EXPECT_EQ(u16(12), 8);
  EXPECT_EQ(u16(16), 7) << "speed";
  EXPECT_EQ(u16(18), 0) << "readers that take the speed as 32 bits see 7 too";
  FliFile fli = read_fli(file, false);
  ASSERT_EQ(fli.records.size(), 6u);
  struct Want {
    size_t frame;
    std::vector<uint16_t> types;
    const char* rule;
  };
  // The lists are compared whole, so the order of chunks counts too, with COLOR before the pixels.
  // Only record 0 has a COLOR chunk because the five pictures share one palette. Record 5 is the
  // ring frame, which goes from the dot back to the picture.
  const Want wants[] = {
      {0, {kColor, kBrun}, "the first frame: the whole palette and BRUN"},
      {1, {}, "a repeated frame has no chunks"},
      {2, {kBlack}, "an all-black frame is BLACK"},
      {3, {kLc}, "one pixel changed is an LC delta"},
      {4, {}, "a repeated frame again"},
      {5, {kBrun}, "the ring frame leads back to the first, which here is smallest as BRUN"},
  };
  for (const auto& w : wants) {
    std::vector<uint16_t> types;
    for (const auto& c : fli.records[w.frame].chunks) types.push_back(c.type);
    EXPECT_EQ(types, w.types) << w.rule;
  }
  for (const auto& r : fli.records) {
    EXPECT_EQ(r.size % 2, 0u) << "frames are even";
    for (const auto& c : r.chunks) EXPECT_EQ(c.size % 2, 0u) << "chunks are even";
  }
}

// The pixels a frame cannot do without: those that differ from the frame
// before; for the first frame also every pixel that is not 0, since each
// pass starts on the black screen of the mode set.
long needed_writes(const std::vector<IndexedImage>& frames, size_t k) {
  const auto& cur = frames[k % frames.size()].pixels;
  // Adding the size before taking 1 away keeps the unsigned index from wrapping at k = 0. With
  // five frames, k = 0 and k = 5 both give 4, the last frame.
  const auto& prev = frames[(k + frames.size() - 1) % frames.size()].pixels;
  long n = 0;
  for (int i = 0; i < kPixels; ++i) n += cur[i] != prev[i] || (k == 0 && cur[i] != 0);
  return n;
}

// At a speed, a frame whose changes fit one retrace is drawn within one,
// whatever coding would be smaller; one whose changes do not writes them
// and nothing else. Both at the vintage speed and at a slow one.
TEST(EncodeFli, DrawsEachFrameWithinOneRetraceWhenItsChangesAllow) {
  for (long budget : {kVintageAccesses, 9000L}) {
    for (const auto& a : animations()) {
      FliFile fli = read_fli(encode_fli(a.frames, {3, FrameCoding::smallest, budget}), true);
      ASSERT_EQ(fli.records.size(), a.frames.size() + 1) << a.name;
      for (size_t k = 0; k < fli.records.size(); ++k) {
        long need = needed_writes(a.frames, k);
        long writes = fli.records[k].writes;
        if (need <= budget) EXPECT_LE(writes, budget) << a.name << ", frame " << k << " at " << budget;
        else EXPECT_EQ(writes, need) << a.name << ", frame " << k << " at " << budget << ": only its changes";
        EXPECT_EQ(fli.decoded[k].pixels, a.frames[k % a.frames.size()].pixels) << a.name << ", frame " << k;
      }
    }
  }
}

// How many retraces show a frame half drawn: one passes each time the
// accesses since the last retrace reach the budget, and a frame whose last
// write reaches it is seen whole. With a speed the count starts again after
// each frame's waits; with a speed of 0 it carries on into the next frame.
TEST(TornFrames, CountsTheRetracesThatPassInsideEachFrame) {
  struct Case {
    const char* rule;
    uint16_t speed;
    std::vector<long> writes;
    std::vector<TornFrame> torn;
  };
  // The numbers take the vintage budget to be 40000. With 80001 writes, retraces pass at 40000 and
  // 80000 and one write is still to come, so two show the frame half drawn; with 80000 the second
  // falls on the last write. At speed 0, frame 0 leaves a count of 30000, frame 1 reaches 40000
  // after 10000 of its writes and leaves 20000, and frame 2 reaches 40000 just at its last write,
  // so only frame 1 tears.
  const Case cases[] = {
      {"within the budget, or exactly at it", 1, {39999, 40000, 0}, {}},
      {"one write over", 1, {40001}, {{0, 1}}},
      {"twice the budget: the second retrace shows it whole", 2, {80000, 80001}, {{0, 1}, {1, 2}}},
      {"no wait between frames: the count carries", 0, {30000, 30000, 20000}, {{1, 1}}},
  };
  for (const auto& c : cases) {
    // Built by hand with just the speed, the frame count and the writes of each record. There is
    // no ring frame, so each record is a counted one.
    FliFile fli;
    fli.speed = c.speed;
    fli.frames = static_cast<uint16_t>(c.writes.size());
    for (long w : c.writes) {
      FliFrame f;
      f.writes = w;
      fli.records.push_back(f);
    }
    auto torn = torn_frames(fli, kVintageAccesses);
    // Checked first because the loop indexes the expected list by the positions of the actual one.
    ASSERT_EQ(torn.size(), c.torn.size()) << c.rule;
    for (size_t i = 0; i < torn.size(); ++i) {
      EXPECT_EQ(torn[i].frame, c.torn[i].frame) << c.rule;
      EXPECT_EQ(torn[i].retraces, c.torn[i].retraces) << c.rule;
    }
    EXPECT_TRUE(torn_frames(fli, 0).empty()) << c.rule << ": nothing tears at the native speed";
  }
}

// The retrace of mode 13h comes 70.086 times a second: a frame rate is
// met by the whole number of retraces a frame nearest to it.
TEST(RetracesForFps, ComesNearestToTheClipsRate) {
  const struct {
    double fps;
    uint16_t retraces;
  } cases[] = {
      {70.086, 1}, {100, 1}, {50, 1}, {35, 2}, {30, 2}, {29.97, 2}, {25, 3}, {24, 3}, {20, 4},
      {15, 5},     {14, 5},  {12, 6}, {10, 7}, {1, 70}, {0.001, 65535}, {0, kDefaultRetraces},
  };
  for (const auto& c : cases) EXPECT_EQ(retraces_for_fps(c.fps), c.retraces) << c.fps << " fps";
}

TEST(EncodeFli, SendsOnlyTheChangedColours) {
  // Each frame is compared with the one before it: a to b changes entry 10, and b to c changes
  // entries 20 and 30, since c repeats b's entry 10.
  IndexedImage a = blank_frame(), b = a, c = a;
  b.palette[3 * 10] = widen6(1);   // one entry: an odd count, and a pad byte
  c.palette[3 * 10] = widen6(1);
  c.palette[3 * 20] = widen6(2);   // two packets of one entry each: the first
  c.palette[3 * 30] = widen6(3);   // grows by one so that the chunk stays even
  FliFile fli = read_fli(encode_fli({a, b, c}, {}), true);
  EXPECT_TRUE(fli.problems.empty());
  ASSERT_EQ(fli.records.size(), 4u);
  ASSERT_EQ(fli.records[1].chunks.size(), 1u);
  // Chunk header 6, packet count 2, the packet's skip and count 2, one colour 3, pad byte 1: 14
  // bytes.
  EXPECT_EQ(fli.records[1].chunks[0].size, 6u + 2 + 2 + 3 + 1);
  ASSERT_EQ(fli.records[2].chunks.size(), 1u);
  // Entries 20 and 30 need a packet each. Entry 10 must not add a third, as the frame before has
  // already set it.
  EXPECT_EQ(fli.records[2].chunks[0].detail, "2 packets");
  EXPECT_EQ(palette6(fli.decoded[2]), palette6(c));
}

TEST(EncodeFli, RefusesFramesItCannotStore) {
  // Without a first frame there is nothing for the ring frame to lead back to.
  EXPECT_THROW(encode_fli({}, {}), Error);
  IndexedImage small = blank_frame();
  // Only the width field changes and the pixel vector keeps its 64000 bytes, so the refusal has to
  // come from the stated dimensions, not from the amount of data.
  small.width = 100;
  EXPECT_THROW(encode_fli({small}, {}), Error);
}

// ---------------------------------------------------------- the show's player

struct Seen {
  std::vector<std::string> screens, palettes;
};

// The retrace observer's callback. The user pointer must be the Seen given at registration, which
// has to outlive the time the observer is set.
void record(const platform::DeviceState& d, void* user) {
  auto* s = static_cast<Seen*>(user);
  s->screens.push_back(crc32_hex(d.screen, 64000));
  s->palettes.push_back(crc32_hex(d.palette, 768));
}

class FliPlayerRoundTrip : public testkit::DisplayTest {};

TEST_F(FliPlayerRoundTrip, TheShowsPlayerShowsExactlyTheFrames) {
  for (const auto& a : animations()) {
    testkit::TempDir dir;
    // Speed 1 gives one retrace after each frame, so sample k is frame k % size. A higher speed
    // would record each frame several times and break the count below.
    write_bytes("anim.fli", encode_fli(a.frames, {1, FrameCoding::smallest}));
    Seen seen;
    platform::set_retrace_observer(record, &seen);
    bool ended = false;
    // The player can end the program on a file it refuses; the test kit turns that into an
    // exception. It is caught here so that the observer is still removed and the failure names the
    // animation.
    try {
      play_animation(2, "anim.fli");  // the second pass starts again from frame 0
    } catch (const testkit::ProcessEnded&) {
      ended = true;
    }
    // The observer holds the address of the local seen, so it must be gone before the next round
    // of the loop destroys it.
    platform::set_retrace_observer(nullptr, nullptr);
    EXPECT_FALSE(ended) << a.name << ": the player stopped";
    // Two passes over the counted frames. The ring frame gives no sample of its own, because the
    // second pass starts again from frame 0.
    ASSERT_EQ(seen.screens.size(), 2 * a.frames.size()) << a.name;
    for (size_t k = 0; k < seen.screens.size(); ++k) {
      const IndexedImage& want = a.frames[k % a.frames.size()];
      Palette p6 = palette6(want);
      EXPECT_EQ(seen.screens[k], crc32_hex(want.pixels.data(), 64000)) << a.name << ", frame " << k;
      EXPECT_EQ(seen.palettes[k], crc32_hex(p6.data(), 768)) << a.name << ", frame " << k;
    }
  }
}

// ------------------------------------------------------------------- ffmpeg

TEST(EncodeFli, FfmpegDecodesTheSameFrames) {
  for (const auto& a : animations()) {
    testkit::TempDir dir;
    write_bytes("anim.fli", encode_fli(a.frames, {}));
    // The passthrough mode keeps ffmpeg from repeating or dropping frames to even out the rate,
    // which would upset the frame count. The pal8 format hands out the indices themselves, so
    // pixels are compared as values and not as colours.
    std::string out = test::run_command(
        "ffmpeg -nostdin -v error -i anim.fli -map 0:v:0 -an -fps_mode passthrough -f rawvideo -pix_fmt pal8 pipe:1");
    // Each frame: 64000 indices, then 256 palette entries as B, G, R, A.
    const size_t frame = 64000 + 1024;
    ASSERT_EQ(out.size(), frame * (a.frames.size() + 1)) << a.name << ": ffmpeg plays the ring frame too";
    for (size_t k = 0; k <= a.frames.size(); ++k) {
      const IndexedImage& want = a.frames[k % a.frames.size()];
      const auto* p = reinterpret_cast<const uint8_t*>(out.data() + k * frame);
      EXPECT_EQ(crc32_hex(p, 64000), crc32_hex(want.pixels.data(), 64000)) << a.name << ", frame " << k;
      Palette got{};
      // Component c is at byte 2 - c of its entry: red (0) at byte 2, blue (2) at byte 0. The
      // alpha byte at 3 is passed over.
      for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) got[3 * i + c] = narrow8(p[64000 + 4 * i + (2 - c)]);
      EXPECT_EQ(got, palette6(want)) << a.name << ", frame " << k;
    }
  }
}

// ------------------------------------------------------------ real files

TEST(ReadFli, ReadsRealFilesAsTheShowPlaysThem) {
  VEMO_NEEDS_CORPUS("the kit's FLI reader on the corpus's animations against ffmpeg");
  // Every record's pixels as ffmpeg decoded them (by the record, its pts),
  // and what the reader says of the size fields: nothing for a file read in
  // step, else that the show goes on where they say.
  struct Case {
    const char* name;
    // Says whether the reader reports no disagreement about size fields. Problems of other kinds
    // do not count against it.
    bool clean;
    const char* rule;
  };
  const Case cases[] = {
      {"ann2", true, "an Animator file: every size matches its layout"},
      {"realami", true, "Animator Pro fields in an FLI header"},
      {"wwtitlx2", true, "BRUN with its pad byte"},
      {"bball", true, "a frame with no chunks"},
      {"apache", false, "LC packets of size 0 without a data byte"},
      {"pillow_a", false, "COLOR padded by its length"},
      {"test2", false, "odd chunks without a pad byte"},
      {"venus", false, "LC chunks of odd size without a pad byte"},
      {"pacman", false, "an oversized COLOR chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.rule);
    const std::string base = std::string(VEMO_CORPUS_DIR) + "/fli/" + c.name;
    auto bytes = testkit::read_file(base + ".fli");
    ASSERT_FALSE(bytes.empty());
    FliFile fli = read_fli(bytes, true);
    ASSERT_EQ(fli.records.size(), fli.frames + 1u) << "every frame and the ring frame";
    std::ifstream tsv(base + ".ffmpeg.tsv");
    std::string line, ordinal, index_crc, palette_crc;
    // Drops the heading line of the table.
    std::getline(tsv, line);
    size_t compared = 0;
    while (std::getline(tsv, line)) {
      uint32_t pts = 0;
      // A row is matched by its pts, not by its place in the table, so a record without a row is
      // left uncompared. The palette checksum is read only to reach the pts column.
      std::istringstream(line) >> ordinal >> index_crc >> palette_crc >> pts;
      ASSERT_LT(pts, fli.decoded.size());
      EXPECT_EQ(crc32_hex(fli.decoded[pts].pixels.data(), 64000), index_crc) << "record " << pts;
      ++compared;
    }
    // Keeps a missing or empty table from passing: the loop above would run no round and compare
    // nothing.
    EXPECT_GT(compared, 0u);
    size_t sized = 0;
    for (const auto& problem : fli.problems) {
      const std::string p = problem.message();
      // Picks the problems by a phrase of their message, so this test hangs on the wording. A
      // chunk after which the show goes on by its data, not its size, also has the phrase and then
      // fails the check below.
      if (p.find("size field") == std::string::npos) continue;
      ++sized;
      EXPECT_NE(p.find("the show goes on where the size field says"), std::string::npos) << p;
    }
    // The message needs its guard, since this can fail with no problem at all, when a file listed
    // as not clean reads in step.
    EXPECT_EQ(sized == 0, c.clean) << (fli.problems.empty() ? "" : fli.problems[0].message());
  }
}

// Each kind of problem the reader finds, in the words vemokit info and
// check print: small damages of a file the kit wrote.
TEST(ReadFli, NamesEachProblemInItsOwnWords) {
  IndexedImage a = blank_frame(), b = a;
  // Forty different values in a row leave no runs, so each of the ten lines is one literal packet.
  // The LC chunk takes 6 + 4 + 10 * (1 + 2 + 40) = 440 bytes, the number the cases below expect.
  for (int y = 50; y < 60; ++y)
    for (int x = 100; x < 140; ++x) b.pixels[y * kWidth + x] = static_cast<uint8_t>(x);
  // Gives frame 1 a COLOR chunk of 14 bytes ahead of its pixels. That is why the messages call the
  // LC chunk chunk 1.
  b.palette[3 * 7] = widen6(9);
  const std::vector<uint8_t> good = encode_fli({a, b}, {});
  const FliFile shape = read_fli(good, false);
  ASSERT_TRUE(shape.problems.empty());
  ASSERT_EQ(shape.records.size(), 3u);
  const FliFrame& second = shape.records[1];
  ASSERT_FALSE(second.chunks.empty());
  // Field offsets from here: size at 0, type at 4, first line at 6, number of lines at 8. The
  // damages below write to these places.
  const size_t chunk = shape.records[1].chunks.back().offset;  // its LC chunk
  ASSERT_EQ(shape.records[1].chunks.back().type, kLc);
  // Stores v little-endian, low byte first, as the file's 16-bit fields are laid out.
  const auto set16 = [](std::vector<uint8_t>& f, size_t at, unsigned v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  // The expected list holds the messages in the order the reader finds the problems, and it must
  // be complete: one more or one fewer fails the case.
  struct Case {
    const char* rule;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::vector<std::string> expected;
  };
  // The numbers follow from the layout of the good file, 1522 bytes long. Frame 1 starts at 972
  // and takes 16 + 14 + 440 = 470 bytes, so its LC chunk starts at 1002. Flipping bit 1 moves a
  // size by two and keeps it even: 470 becomes 468, 440 becomes 442, 1522 becomes 1520. A change
  // in what the encoder writes for these frames changes the texts too.
  const Case cases[] = {
      {"too short", [](auto& f) { f.resize(100); }, {"too short for an FLI header (100 bytes)"}},
      {"another magic", [](auto& f) { f[4] = 0x12; }, {"magic is AF12h, not AF11h: the show refuses it"}},
      {"another width",
       [&](auto& f) { set16(f, 8, 321); },
       {"header says 321x200 at depth 8; the show plays it as 320x200x8"}},
      {"a size field that is not the file's",
       [&](auto& f) { f[0] ^= 2; },
       {"header says 1520 bytes, the file has 1522"}},
      {"a 32-bit speed",
       [](auto& f) { f[18] = 1; },
       {"bytes 18-19 are not 0: readers that take the speed as 32 bits see another speed"}},
      {"cut in a frame header",
       [&](auto& f) { f.resize(second.offset + 8); },
       {"header says 1522 bytes, the file has 980", "frame 1: the file ends before its header",
        "only 1 of 2 frames could be read"}},
      {"bytes after the ring frame",
       [](auto& f) { f.insert(f.end(), 4, 0); },
       {"header says 1522 bytes, the file has 1526", "4 bytes after the ring frame"}},
      {"a frame's magic",
       [&](auto& f) { f[second.offset + 4] = 0; },
       {"frame 1: magic is F100h, not F1FAh: the show stops here", "only 1 of 2 frames could be read"}},
      {"a frame's size field",
       [&](auto& f) { f[second.offset] ^= 2; },
       {"frame 1: its size field says 468 bytes, its chunks take 470"}},
      {"a chunk type the show does not play",
       [&](auto& f) { set16(f, chunk + 4, 14); },
       {"frame 1 chunk 1 (unknown): type 14 is not one the show plays; it stops here"}},
      {"a chunk's size field",
       [&](auto& f) { f[chunk] ^= 2; },
       {"frame 1 chunk 1 (LC): its size field says 442 bytes, its data takes 440: the show goes on after its data, "
        "readers that go by the size do not"}},
      {"lines past the bottom",
       [&](auto& f) { set16(f, chunk + 6, 195); },
       {"frame 1 chunk 1 (LC): lines 195+10 pass the bottom of the screen"}},
      {"no lines",
       [&](auto& f) { set16(f, chunk + 8, 0); },
       {"frame 1 chunk 1 (LC): no lines (some readers refuse such a chunk)",
        "frame 1 chunk 1 (LC): its size field says 440 bytes, its data takes 10: the show goes on where the size field "
        "says"}},
      {"a colour above 63",
       [&](auto& f) { f[second.chunks[0].offset + 6 + 2 + 2] = 64; },
       {"frame 1 chunk 0 (COLOR): colour value 64 above 63"}},
      {"cut in a chunk",
       [&](auto& f) { f.resize(chunk + 30); },
       {"header says 1522 bytes, the file has 1032", "frame 1 chunk 1 (LC): the file ends inside the chunk"}},
      {"cut in a chunk header",
       [&](auto& f) { f.resize(chunk + 3); },
       {"header says 1522 bytes, the file has 1005",
        "frame 1 chunk 1: the file ends before its header: the show stops here"}},
      {"a BRUN line of no packets",
       [&](auto& f) {
         // Replaces the file by a BRUN one, so the offsets taken from the good file no longer
         // apply and the new file is read for its own.
         f = encode_fli({a, b}, {5, FrameCoding::brun_only});
         const FliFile brun = read_fli(f, false);
         // The chunk's 1816 bytes are a header of 6, 190 plain lines of 7 (a count byte and runs
         // of 127, 127 and 66) and ten lines of 48 through the rectangle. Byte 6 is the first
         // line's packet count; with 0 there the lines after it are read out of step, hence the
         // other length in the message.
         ASSERT_EQ(brun.records[1].chunks.back().type, kBrun);
         f[brun.records[1].chunks.back().offset + 6] = 0;
       },
       {"frame 1 chunk 1 (BRUN): a line does not make 320 pixels: readers disagree on it",
        "frame 1 chunk 1 (BRUN): its size field says 1816 bytes, its data takes 3252: the show goes on where the size "
        "field says (its pad byte is missing)"}},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so damages do not add up.
    std::vector<uint8_t> f = good;
    c.damage(f);
    std::vector<std::string> said;
    for (const FliProblem& p : read_fli(f, true).problems) said.push_back(p.message());
    EXPECT_EQ(said, c.expected) << c.rule;
  }
}

TEST(ReadFli, RefusesAnFlc) {
  VEMO_NEEDS_CORPUS("the kit's FLI reader on the corpus's FLC file");
  auto bytes = testkit::read_file(std::string(VEMO_CORPUS_DIR) + "/fli/pacman.flc");
  ASSERT_FALSE(bytes.empty());
  FliFile fli = read_fli(bytes, false);
  // Exactly one problem: the reader must stop at the magic and not go on to report the frames of a
  // format it does not read.
  ASSERT_EQ(fli.problems.size(), 1u);
  EXPECT_NE(fli.problems[0].message().find("AF12h"), std::string::npos) << fli.problems[0].message();
}

}  // namespace
}  // namespace vemo::kit

namespace vemo::kit {
namespace {

// Damaged files: every cut and many byte changes of a good file are read
// without a fault, and a cut is always reported.
TEST(ReadFli, SurvivesDamagedFiles) {
  auto all = animations();
  auto good = encode_fli(all[0].frames, {});
  // Starts with the empty file. The step is odd, so the cuts fall on both even and odd offsets.
  for (size_t cut = 0; cut < good.size(); cut += 997) {
    std::vector<uint8_t> f(good.begin(), good.begin() + static_cast<long>(cut));
    FliFile fli = read_fli(f, true);
    // Holds even for a cut between two frames, since the size in the header then no longer matches
    // the file.
    EXPECT_FALSE(fli.problems.empty()) << "cut at " << cut;
    EXPECT_EQ(fli.decoded.size(), fli.records.size());
  }
  // A fixed seed, so a failing trial fails again in the next run.
  uint32_t seed = 12345;
  for (int trial = 0; trial < 200; ++trial) {
    auto f = good;
    for (int k = 0; k < 8; ++k) {
      seed = seed * 1103515245 + 12345;
      // The place comes from the upper 24 bits and the new value from the top eight. At most eight
      // bytes differ from the good file in a trial.
      f[(seed >> 8) % f.size()] = static_cast<uint8_t>(seed >> 24);
    }
    FliFile fli = read_fli(f, true);
    // Problems are not asked for here, since a changed byte can be just another valid pixel, or
    // the value it had before. What must hold is one picture for each record.
    EXPECT_EQ(fli.decoded.size(), fli.records.size()) << "trial " << trial;
    // The frame count read from the damaged header still bounds the records, with one more for the
    // ring frame.
    EXPECT_LE(fli.records.size(), fli.frames + 1u) << "trial " << trial;
  }
}

}  // namespace
}  // namespace vemo::kit

namespace vemo::kit {
namespace {

// The kit and the show read an FLI file by the same rules, the size-field
// fallback included: on a damaged file the show's player draws, frame after
// frame, the pictures the kit's reader says it does, and stops where the
// kit's reader runs out of counted frames. The files are the kit's own,
// cut short or with bytes changed at seeded places (the speed kept at one
// retrace a frame, so that every frame the show draws is seen once).
class KitAndShowAgree : public testkit::DisplayTest {};

TEST_F(KitAndShowAgree, OnDamagedFiles) {
  auto all = animations();
  const std::vector<uint8_t> good = encode_fli(all[0].frames, {1, FrameCoding::smallest});
  std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
  for (size_t cut = 128; cut < good.size(); cut += 1999)
    damaged.emplace_back("cut at " + std::to_string(cut),
                         std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
  uint32_t seed = 2027;
  for (int trial = 0; trial < 150; ++trial) {
    auto f = good;
    for (int k = 0; k < 6; ++k) {
      seed = seed * 1103515245 + 12345;
      f[128 + (seed >> 8) % (f.size() - 128)] = static_cast<uint8_t>(seed >> 24);
    }
    damaged.emplace_back("bytes changed, trial " + std::to_string(trial), f);
  }
  for (const auto& [what, file] : damaged) {
    SCOPED_TRACE(what);
    const FliFile fli = read_fli(file, true);
    testkit::TempDir dir;
    write_bytes("anim.fli", file);
    enter_graphics_mode();
    Seen seen;
    platform::set_retrace_observer(record, &seen);
    bool ended = false;
    try {
      play_animation(1, "anim.fli");
    } catch (const testkit::ProcessEnded& e) {
      EXPECT_EQ(e.status, 0);
      ended = true;
    }
    platform::set_retrace_observer(nullptr, nullptr);
    size_t counted = 0;
    for (const FliFrame& r : fli.records) counted += !r.ring;
    // A frame the file ends in is one record more for the kit, and the last
    // picture the show leaves on the screen.
    const bool cut_inside_a_frame = ended && counted == seen.screens.size() + 1;
    ASSERT_TRUE(seen.screens.size() == counted || cut_inside_a_frame)
        << "the show drew " << seen.screens.size() << " frames, the kit read " << counted;
    for (size_t k = 0; k < seen.screens.size(); ++k)
      EXPECT_EQ(seen.screens[k], crc32_hex(fli.decoded[k].pixels.data(), 64000)) << "frame " << k;
    if (cut_inside_a_frame) {
      EXPECT_EQ(crc32_hex(platform::device()->screen, 64000), crc32_hex(fli.decoded[counted - 1].pixels.data(), 64000))
          << "the frame the file ends in";
    }
  }
}

}  // namespace
}  // namespace vemo::kit
