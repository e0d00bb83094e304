// The VGA device of the web page: there is one process, so the device is
// this module's own memory; nothing is shared, attached or removed.
#include <cstring>

#include "platform/device.h"

namespace vemo::platform {

DisplayState* g_display = nullptr;

namespace {

DeviceState g_state;
DeviceState* g_device = nullptr;

}  // namespace

void reset_device(DeviceState* d, Clock clock, int64_t speed) {
  std::memset(static_cast<void*>(d), 0, sizeof(DeviceState));
  d->magic = kDeviceMagic;
  d->version = kDeviceVersion;
  d->creator_pid = 1;
  d->mode = 0x03;
  d->bios_mode = 0x03;
  d->frame_dirty = 1;
  d->clock = clock;
  d->speed = speed;
  d->epoch_ns = 0;
}

DeviceState* create_device(Clock clock, int64_t speed) {
  reset_device(&g_state, clock, speed);
  g_device = &g_state;
  g_display = g_device;
  return g_device;
}

DeviceState* device() { return g_device ? g_device : create_device(Clock::Virtual, kSpeedNative); }

DisplayState* open_display() { return device(); }

DeviceState* attach_device() { return g_device; }

DeviceState* use_local_device() { return create_device(Clock::Virtual, kSpeedNative); }

void remove_device() {}

std::string device_name() { return ""; }

}  // namespace vemo::platform
