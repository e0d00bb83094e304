// Real FLI files, written by other people's tools, played through the
// virtual clock frame by frame against what ffmpeg decoded from the same
// files (the corpus's .ffmpeg.tsv: per frame record, the CRC-32 of the
// 64000 pixel indices and of the 768 six-bit palette bytes).
//
// Our player keeps to its own rules where ffmpeg does not: it finds the next
// header by what each decoder reads, never by the size fields. So a file
// whose chunks hold more or fewer bytes than their layouts say falls out of
// step here, and the next magic or type test ends the process with the
// display as drawn so far. Each such file says in its row where and why.
#include <gtest/gtest.h>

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

struct Shown {
  std::string index_crc, palette_crc;
};

// What Screen and the palette held after each frame: the first of the
// speed retraces that follow a frame shows it.
struct Recorder {
  uint16_t speed = 1;
  uint64_t retraces = 0;
  std::vector<Shown> frames;
};

void record_frame(const vemo::platform::DeviceState& d, void* user) {
  auto* r = static_cast<Recorder*>(user);
  if (r->retraces++ % r->speed == 0) r->frames.push_back({crc32_hex(d.screen, 64000), crc32_hex(d.palette, 768)});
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
  std::string screen_crc, palette_crc;  // the display afterwards
};

// Plays a copy of the file once. A speed of 0 is set to 1 in the copy, so
// that every frame is followed by a retrace the recorder can see.
Played play_copy(const std::string& file, uint16_t repeat = 1) {
  std::vector<uint8_t> bytes = vemo::testkit::read_file(kFliDir + file);
  EXPECT_GT(bytes.size(), 128u) << file << " is missing from the corpus";
  Played p;
  if (bytes.size() <= 128) return p;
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

const std::string kBlackScreen = crc32_hex(std::vector<uint8_t>(64000, 0).data(), 64000);

class FliCorpusTest : public vemo::testkit::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    VEMO_NEEDS_CORPUS("the player on the corpus's animations against ffmpeg");
  }
};

TEST_F(FliCorpusTest, EveryFrameMatchesFfmpegUntilTheRulesPartWays) {
  struct Case {
    const char* name;
    uint32_t frames_drawn;  // frames followed by their speed retraces
    uint32_t same;          // leading frames equal to ffmpeg's
    bool ends;              // the process ends inside the pass
    int final_screen;       // the display afterwards: ffmpeg's frame, -1 black, -2 not compared
    int final_palette;      //   and the frame whose palette it holds (-2 not compared)
    const char* why;
    uint32_t palette_set = 256;  // entries 0 to this - 1 are set by the file
  } cases[] = {
      {"ann2", 19, 19, false, 18, 18, "Animator file, every chunk padded as its layout says"},
      {"realami", 31, 31, false, 30, 30, "Animator Pro fields in an FLI header are ignored"},
      {"wwtitlx2", 35, 35, false, 34, 34, "a BRUN chunk with its pad byte"},
      {"bball", 16, 16, false, 15, 15, "speed 1; frame 1 has no chunks and is still waited"},
      // Line 170 of frame 1 has an LC packet of size 0 (a long skip), which
      // the writer stores without a data byte; our LC reads one byte after
      // every size of 0 or less. Frame 1 goes out of step from there and is
      // drawn as its bytes say, and the header of frame 2 is not found.
      {"apache", 2, 1, true, -2, 0, "LC size 0 takes a byte: out of step in frame 1"},
      // Frame 274 has a COLOR chunk of two packets whose last count is even:
      // no pad byte is read, though the writer padded the 21 bytes of data
      // to 22. Its colours are set, then the next chunk header is read one
      // byte early and its type is refused.
      {"pillow_a", 274, 274, true, 273, 274, "COLOR pad by the last count: frame 274"},
      // 8-bit values in the COLOR chunks: the DAC keeps their low 6 bits,
      // as ffmpeg's 6-bit palette does. Frame 1's COLOR chunk has an odd
      // last count and no pad byte, so the pad read takes the first byte of
      // the next chunk header.
      {"test2", 1, 1, true, 0, 1, "COLOR pad missing in frame 1"},
      // Frame 8's LC data is odd with no pad byte after it; the pad read
      // takes the first byte of frame 9's header, whose magic then fails.
      {"venus", 9, 9, true, 8, 8, "LC pad missing in frame 8"},
      // Frame 0's COLOR chunk sets 32 entries and then holds 672 unused
      // bytes, which are read as the next chunk header. The palette is set,
      // nothing is drawn.
      // Its one packet sets entries 0 to 31; the others keep the default
      // palette of mode 13h, where ffmpeg has 0.
      {"pacman", 0, 0, true, -1, 0, "oversized COLOR chunk in frame 0", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vemo::platform::use_local_device();
    std::map<uint32_t, Shown> ffmpeg = read_ffmpeg_frames(kFliDir + c.name + ".ffmpeg.tsv");
    ASSERT_FALSE(ffmpeg.empty());
    Played p = play_copy(std::string(c.name) + ".fli");

    EXPECT_EQ(p.rec.frames.size(), c.frames_drawn) << c.why;
    EXPECT_EQ(p.ended, c.ends) << c.why;
    if (c.ends) {
      EXPECT_EQ(p.status, 0) << "the player's failures end with status 0";
    }
    for (uint32_t k = 0; k < p.rec.frames.size(); ++k) {
      // pacman's records 1, 2 and 109-114 are refused by ffmpeg and have no
      // row; no file here that gets that far.
      ASSERT_TRUE(ffmpeg.count(k)) << "frame " << k;
      bool equal = p.rec.frames[k].index_crc == ffmpeg[k].index_crc &&
                   p.rec.frames[k].palette_crc == ffmpeg[k].palette_crc;
      EXPECT_EQ(equal, k < c.same) << "frame " << k << ": " << c.why;
    }
    if (c.final_screen >= 0) {
      EXPECT_EQ(p.screen_crc, ffmpeg[c.final_screen].index_crc) << c.why;
    } else if (c.final_screen == -1) {
      EXPECT_EQ(p.screen_crc, kBlackScreen) << c.why;
    }
    if (c.final_palette >= 0) {
      // Entries the file never sets hold the default palette here and 0 in
      // ffmpeg; compare those with the default and the rest with ffmpeg.
      std::vector<uint8_t> palette = vemo::testkit::palette_bytes();
      for (uint32_t i = c.palette_set * 3; i < 768; ++i) {
        ASSERT_EQ(palette[i], kDefaultPalette[i]) << "entry " << i / 3;
        palette[i] = 0;
      }
      EXPECT_EQ(crc32_hex(palette.data(), 768), ffmpeg[c.final_palette].palette_crc) << c.why;
    }
    EXPECT_EQ(display_mode(), kMode13h);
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
      EXPECT_EQ(p.rec.frames[k].palette_crc, ffmpeg[k % c.frames].palette_crc) << "frame " << k;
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
