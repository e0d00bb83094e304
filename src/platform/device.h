// The VGA device: the display state that every process of one run shares.
//
// On a PC every program sees the same adapter, so the picture a program
// leaves stays on the screen after it exits. We keep that with a block of
// shared memory: the first process that needs a display creates it, its name
// passes to child processes in VEMO_DEVICE, and every later process attaches
// to it without resetting anything. The creator removes it when it ends.
//
// Data flows device -> frame ring -> sinks: whenever a retrace passes, the
// running process copies the visible picture, the palette and the mode into
// the next slot of the ring; the host (vemo-play) takes frames out of the ring
// and hands them to its sinks (frame log, snapshots, window, recorder).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/display_port.h"

namespace vemo::platform {

constexpr uint32_t kDeviceMagic = 0x56454d4f;  // "VEMO"
constexpr uint32_t kDeviceVersion = 5;
constexpr const char* kDeviceEnv = "VEMO_DEVICE";
// Where the music player of a run in the virtual clock writes the music it
// renders (a WAV file), for the recorder.
constexpr const char* kAudioOutEnv = "VEMO_AUDIO_OUT";

constexpr uint32_t kFrameRingSlots = 16;
constexpr uint32_t kMaxPlayers = 8;
constexpr std::size_t kMusicPathBytes = 1024;

// The retrace of mode 13h: the 25.175 MHz dot clock draws 800 dots a line
// (visible and blanking) and 449 lines a frame, 70.086 frames a second.
constexpr int64_t kDotClockHz = 25175000;
constexpr int64_t kDotsPerFrame = 800 * 449;
// One frame in nanoseconds, rounded to the nearest.
constexpr int64_t kRetracePeriodNs = (1000000000LL * kDotsPerFrame + kDotClockHz / 2) / kDotClockHz;
static_assert(kRetracePeriodNs == 14268123, "1e9 * 800 * 449 / 25175000 is 14268123.1 ns");
constexpr double kRetraceHz = static_cast<double>(kDotClockHz) / kDotsPerFrame;

enum class Clock : uint8_t { Virtual = 0, Real = 1 };

// The vintage speed: a 486 writing to an ISA VGA card. The 8 MHz ISA bus
// with the card's wait states takes about 360 ns for one byte of video
// memory, 2.8 million accesses a second: 40000 in one retrace period. At
// this speed a full-screen picture takes about 1.5 retraces to draw, each
// set of the blob trails (8192 squares of 256 read-modify-writes) about
// 1.5 seconds, while the dot field, the typed pages and the animations'
// deltas stay well within their own pace.
constexpr int64_t kSpeedVintage = 40000;

struct Frame {
  uint64_t tick;  // counted from 1
  uint8_t mode;   // 0x13 or 0x03
  // Nothing was written to Screen or the DAC since the frame before: the
  // picture, palette and mode are that frame's. In the ring such a frame
  // carries only its tick and mode; the host fills in the rest.
  uint8_t repeat;
  uint8_t palette[kPaletteBytes];
  uint8_t pixels[kVisibleBytes];
};

// Where a run starts to be seen (see DeviceState::start). The host fills
// in the first four fields; the processes of the show keep the rest.
struct StartPoint {
  uint8_t armed;            // 1: the run starts at this point
  Clock clock_from;         // the clock from the point on
  uint64_t start_tick;
  char start_file[16];      // "vemodata.112"
  uint32_t start_open;
  uint64_t start_waits;
  uint32_t opens_seen;      // opens of start_file so far
  uint8_t anchored;         // the start_open-th open has come
  uint64_t anchor_waits;    // the waits counted at it
  uint64_t waits;           // waits for a retrace so far (retraces not passed by the cost rule)
};

// The display state (Screen, the palette, the DAC, the modes, the cost count
// and the retrace counter) comes first, as the display model sees it.
struct DeviceState : DisplayState {
  uint32_t magic;
  uint32_t version;
  int32_t creator_pid;

  // Time.
  Clock clock;
  int64_t epoch_ns;     // CLOCK_MONOTONIC time of retrace 0 (real clock)

  // The frame ring. One producer at a time (whichever process runs the
  // display), one consumer (the host). Counters only grow; slot = n % slots.
  std::atomic<uint32_t> published;
  std::atomic<uint32_t> consumed;
  std::atomic<uint32_t> consumer_attached;  // 0: frames are not kept
  std::atomic<uint32_t> consumer_done;      // the host has stopped reading
  Frame ring[kFrameRingSlots];

  // Background programs that registered themselves (the music player), so
  // that the host can stop them when a run is cut short.
  std::atomic<int32_t> players[kMaxPlayers];

  // Set by the host when the run is to end early; every process stops.
  std::atomic<uint32_t> stop_requested;

  // The music player in the virtual clock, which plays nothing live: its
  // first call notes the music file and the retrace at which the music
  // started, its second call renders the span between them.
  uint32_t music_started;              // 1 between the two calls
  uint64_t music_start_tick;
  char music_file[kMusicPathBytes];    // absolute path, zero-terminated

  // Who sleeps on the ring: the host on `published` when it is empty, the
  // publisher on `consumed` when it is full. The other side wakes a sleeper
  // only when there is one, so that a retrace nobody waits for costs no
  // system call.
  std::atomic<uint32_t> consumer_sleeping;
  std::atomic<uint32_t> producer_sleeping;

  // A run started at a part of the show (vemo-play --from): the host names
  // the point, the show runs in the virtual clock unseen until it comes,
  // then goes on in `clock_from`. The point is retrace `start_tick`, or,
  // when that is 0, the `start_waits`-th wait for a retrace after the
  // `start_open`-th open of the data file `start_file`.
  StartPoint start;
  // The first retrace the host shows: 0 until the point has come.
  std::atomic<uint64_t> shown_from;
};

// The device this process works on. Every process of a run gets one: the one
// named by VEMO_DEVICE, or one it creates. Never null after the call.
DeviceState* device();

// Creates a new device in shared memory, publishes its name in VEMO_DEVICE
// for child processes, and makes it this process's device. The device is
// removed (unlinked) when this process exits or calls remove_device().
DeviceState* create_device(Clock clock, int64_t speed);

// Attaches to the device named in VEMO_DEVICE. Returns null if there is
// none or it cannot be mapped. Attaching never resets the device.
DeviceState* attach_device();

// A device in this process's own memory, for tests: virtual clock, native
// speed, no consumer. Replaces whatever device the process had.
DeviceState* use_local_device();

// Unlinks the shared memory of a device this process created. Safe to call
// more than once.
void remove_device();

// The name of the shared-memory object of the current device ("" if local).
std::string device_name();

// Puts a freshly created device in its power-on state: text mode, all of
// Screen and the palette 0, retrace 0, the given clock and speed.
void reset_device(DeviceState* d, Clock clock, int64_t speed);

}  // namespace vemo::platform
