// Real FLI files, written by other people's tools, played through the
// virtual clock frame by frame against what ffmpeg decoded from the same
// files (the corpus's .ffmpeg.tsv: per frame record, the CRC-32 of the
// 64000 pixel indices and of the 768 six-bit palette bytes).
//
// Five of them are not read in step by the chunk layouts alone (pads left
// out or counted differently, an oversized chunk, LC packets of size 0
// without their byte); the player then goes on where the size fields say,
// and every one of them plays to its end with ffmpeg's pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "display/vga.h"
#include "formats/fli.h"
#include "platform/device.h"
#include "platform/retrace.h"
#include "testkit/testkit.h"

using vemo::testkit::crc32_hex;
using vemo::testkit::ProcessEnded;

namespace {

const std::string kFliDir = std::string(VEMO_CORPUS_DIR) + "/fli/";

// A frame as ffmpeg decoded it.
struct Shown {
  std::string index_crc, palette_crc;
};

// A frame as the player showed it: the pixels' CRC, the palette, and which
// entries the pixels use.
struct Seen {
  std::string index_crc;
  std::vector<uint8_t> palette;
  std::bitset<256> used;
  std::string palette_crc() const { return crc32_hex(palette.data(), palette.size()); }
};

// What Screen and the palette held after each frame: the first of the
// speed retraces that follow a frame shows it.
struct Recorder {
  uint16_t speed = 1;
  uint64_t retraces = 0;
  std::vector<Seen> frames;
};

void record_frame(const vemo::platform::DeviceState& d, void* user) {
  auto* r = static_cast<Recorder*>(user);
  if (r->retraces++ % r->speed != 0) return;
  Seen seen{crc32_hex(d.screen, 64000), std::vector<uint8_t>(d.palette, d.palette + 768), {}};
  for (uint32_t i = 0; i < 64000; ++i) seen.used.set(d.screen[i]);
  r->frames.push_back(std::move(seen));
}

// ffmpeg's frames by the frame record they came from (its pts).
std::map<uint32_t, Shown> read_ffmpeg_frames(const std::string& path) {
  std::map<uint32_t, Shown> frames;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string ordinal, index_crc, palette_crc;
    uint32_t pts;
    if (row >> ordinal >> index_crc >> palette_crc >> pts) frames[pts] = {index_crc, palette_crc};
  }
  return frames;
}

struct Played {
  Recorder rec;
  bool ended = false;  // the process was ended instead of returning
  int status = -1;
  uint32_t frame_count = 0;             // as the file header says
  std::string screen_crc, palette_crc;  // the display afterwards
};

// Plays a copy of the file once. A speed of 0 is set to 1 in the copy, so
// that every frame is followed by a retrace the recorder can see.
Played play_copy(const std::string& file, uint16_t repeat = 1) {
  std::vector<uint8_t> bytes = vemo::testkit::read_file(kFliDir + file);
  EXPECT_GT(bytes.size(), 128u) << file << " is missing from the corpus";
  Played p;
  if (bytes.size() <= 128) return p;
  p.frame_count = static_cast<uint32_t>(bytes[6] | bytes[7] << 8);
  p.rec.speed = static_cast<uint16_t>(bytes[16] | bytes[17] << 8);
  if (p.rec.speed == 0) {
    bytes[16] = 1;
    p.rec.speed = 1;
  }
  vemo::testkit::TempDir dir;
  dir.write("anim.fli", bytes);
  vemo::platform::set_retrace_observer(record_frame, &p.rec);
  try {
    play_animation(repeat, "anim.fli");
  } catch (const ProcessEnded& e) {
    p.ended = true;
    p.status = e.status;
  }
  vemo::platform::set_retrace_observer(nullptr, nullptr);
  p.screen_crc = crc32_hex(vemo::platform::device()->screen, 64000);
  p.palette_crc = crc32_hex(vemo::platform::device()->palette, 768);
  return p;
}

class FliCorpusTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    VEMO_NEEDS_CORPUS("the player on the corpus's animations against ffmpeg");
  }
};

TEST_F(FliCorpusTest, EveryFrameIsFfmpegs) {
  struct Case {
    const char* name;
    const char* why;  // what the file holds that the layouts alone do not read in step
    uint32_t palette_set = 256;   // the file sets entries 0 to this - 1
    std::vector<uint32_t> dropped = {};  // records ffmpeg outputs no frame for
  } cases[] = {
      {"ann2", "nothing: an Animator file, every chunk padded as its layout says"},
      {"realami", "nothing: Animator Pro fields in an FLI header, ignored"},
      {"wwtitlx2", "nothing: a BRUN chunk with its pad byte"},
      {"bball", "nothing: speed 1, and frame 1 has no chunks"},
      {"apache", "LC packets of size 0 stored without a data byte, in step with the size fields"},
      {"pillow_a", "COLOR chunks whose pad goes by their length, not by the last count"},
      // Its COLOR chunks hold 8-bit values too: the DAC keeps their low 6
      // bits, and so does ffmpeg's 6-bit palette.
      {"test2", "odd COLOR and LC chunks without a pad byte"},
      {"venus", "odd LC chunks without a pad byte; speed 0"},
      // Its one palette packet sets entries 0 to 31 and the rest of the chunk
      // is unused; the other entries keep the default palette of mode 13h
      // (ffmpeg has 0), and no pixel uses them. Records 1, 2 and 109-114 are
      // LC chunks from line 200 with no lines: they change nothing, and
      // ffmpeg refuses them.
      {"pacman", "an oversized COLOR chunk; odd LC chunks without a pad byte", 32,
       {1, 2, 109, 110, 111, 112, 113, 114}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    vemo::platform::use_local_device();
    std::map<uint32_t, Shown> ffmpeg = read_ffmpeg_frames(kFliDir + c.name + ".ffmpeg.tsv");
    ASSERT_FALSE(ffmpeg.empty());
    Played p = play_copy(std::string(c.name) + ".fli");
    EXPECT_FALSE(p.ended) << "the process ended with status " << p.status;
    const uint32_t frames = static_cast<uint32_t>(p.rec.frames.size());
    EXPECT_EQ(frames, p.frame_count) << "every counted frame is drawn and waited";

    std::vector<uint32_t> dropped;
    for (uint32_t k = 0; k < frames; ++k) {
      const Seen& ours = p.rec.frames[k];
      auto theirs = ffmpeg.find(k);
      if (theirs == ffmpeg.end()) {
        // A record ffmpeg outputs nothing for: the frame before stays.
        dropped.push_back(k);
        ASSERT_GT(k, 0u);
        EXPECT_EQ(ours.index_crc, p.rec.frames[k - 1].index_crc) << "frame " << k;
        EXPECT_EQ(ours.palette, p.rec.frames[k - 1].palette) << "frame " << k;
        continue;
      }
      EXPECT_EQ(ours.index_crc, theirs->second.index_crc) << "frame " << k;
      // Entries the file never sets hold the default palette here and 0 in
      // ffmpeg; no pixel may use them, and the rest must be ffmpeg's.
      std::vector<uint8_t> palette = ours.palette;
      for (uint32_t i = c.palette_set; i < 256; ++i) {
        ASSERT_FALSE(ours.used[i]) << "frame " << k << " uses entry " << i;
        ASSERT_TRUE(std::equal(palette.begin() + 3 * i, palette.begin() + 3 * i + 3, kDefaultPalette.begin() + 3 * i))
            << "frame " << k << ", entry " << i;
        std::fill_n(palette.begin() + 3 * i, 3, 0);
      }
      EXPECT_EQ(crc32_hex(palette.data(), 768), theirs->second.palette_crc) << "frame " << k;
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(p.screen_crc, p.rec.frames.empty() ? "" : p.rec.frames.back().index_crc) << "the last frame stays";
    EXPECT_EQ(display_mode(), kMode13h);
  }
}

TEST_F(FliCorpusTest, AtSpeed0EveryFrameFollowsAtOnceAndTheCallReturns) {
  // venus.fli says speed 0: no retrace is waited, the call returns with the
  // last counted frame on the screen, and the show can go on (a second call,
  // as the intro makes for its first animation, plays it again).
  std::map<uint32_t, Shown> ffmpeg = read_ffmpeg_frames(kFliDir + "venus.ffmpeg.tsv");
  ASSERT_EQ(ffmpeg.size(), 61u);
  vemo::testkit::TempDir dir;
  dir.write("anim.fli", vemo::testkit::read_file(kFliDir + "venus.fli"));
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    ASSERT_NO_THROW(play_animation(1, "anim.fli"));
    EXPECT_EQ(retrace_count(), 0u);
    EXPECT_EQ(crc32_hex(vemo::platform::device()->screen, 64000), ffmpeg[59].index_crc);
    EXPECT_EQ(crc32_hex(vemo::platform::device()->palette, 768), ffmpeg[59].palette_crc);
    EXPECT_EQ(animation_stream, nullptr);
  }
}

TEST_F(FliCorpusTest, TheSecondPassStartsAgainAtTheFirstFrame) {
  // The ring frame (the record after the counted ones) is never drawn: the
  // second pass shows frames 0 to n - 1 again, with the palette the first
  // frame sets. ann2 is shorter than the player's read buffer, so its second
  // pass starts from bytes already read; wwtitlx2 is longer, so the player
  // seeks the file back to offset 128.
  struct Case {
    const char* name;
    uint32_t frames, speed;
  } cases[] = {{"ann2", 19, 5}, {"wwtitlx2", 35, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vemo::platform::use_local_device();
    std::map<uint32_t, Shown> ffmpeg = read_ffmpeg_frames(kFliDir + c.name + ".ffmpeg.tsv");
    Played p = play_copy(std::string(c.name) + ".fli", 2);
    EXPECT_FALSE(p.ended);
    ASSERT_EQ(p.rec.frames.size(), 2 * c.frames);
    for (uint32_t k = 0; k < 2 * c.frames; ++k) {
      EXPECT_EQ(p.rec.frames[k].index_crc, ffmpeg[k % c.frames].index_crc) << "frame " << k;
      EXPECT_EQ(p.rec.frames[k].palette_crc(), ffmpeg[k % c.frames].palette_crc) << "frame " << k;
    }
    EXPECT_EQ(p.rec.retraces, 2 * c.frames * c.speed) << "the file's speed after every frame";
  }
}

TEST_F(FliCorpusTest, FlcFilesAreRefusedBeforeTheDisplayIsTouched) {
  // Both are the later FLC variant (magic AF12); mvtest is named .fli.
  for (const char* name : {"pacman.flc", "mvtest.fli"}) {
    SCOPED_TRACE(name);
    vemo::platform::use_local_device();
    enter_graphics_mode();
    put_pixel(5, 5, 9);
    dac_write_index(0);
    dac_write_data(33);
    std::vector<uint8_t> screen = vemo::testkit::visible_screen();
    std::vector<uint8_t> palette = vemo::testkit::palette_bytes();
    Played p = play_copy(name);
    EXPECT_TRUE(p.ended);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.rec.retraces, 0u);
    EXPECT_EQ(vemo::testkit::visible_screen(), screen);
    EXPECT_EQ(vemo::testkit::palette_bytes(), palette);
    EXPECT_EQ(display_mode(), kMode13h);
  }
}

}  // namespace
