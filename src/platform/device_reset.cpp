// A device as it is made, the same on every platform: text mode, nothing
// drawn yet (so the first retrace publishes a frame), the clock and speed of
// the run, its creator the calling process.
#include <unistd.h>

#include <cstring>

#include "platform/device.h"

namespace vemo::platform {

void reset_device(DeviceState* d, Clock clock, int64_t speed) {
  std::memset(static_cast<void*>(d), 0, sizeof(DeviceState));
  d->magic = kDeviceMagic;
  d->version = kDeviceVersion;
  d->creator_pid = getpid();
  d->mode = 0x03;
  d->bios_mode = 0x03;
  d->frame_dirty = 1;
  d->clock = clock;
  d->speed = speed;
  d->epoch_ns = 0;
}

}  // namespace vemo::platform
