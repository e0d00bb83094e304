// The VGA device of the web page: there is one process, so the device is
// this module's own memory; nothing is shared, attached or removed.
#include "platform/device.h"

namespace vemo::platform {

DisplayState* g_display = nullptr;

namespace {

DeviceState g_state;
DeviceState* g_device = nullptr;

}  // namespace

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
