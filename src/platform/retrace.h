// The retrace clock and the cost of touching Screen.
//
// The retrace is the show's only clock. In the virtual clock time moves only
// when a retrace passes; in the real clock retrace k is due at
// epoch + k * kRetracePeriodNs on CLOCK_MONOTONIC. Either way, whenever a
// retrace passes the frame is published into the device's ring.
//
// The cost rule: every byte of Screen read or written costs one access. When
// the accesses since the last retrace reach the device's speed N, the access
// that reached N is carried out and then a retrace passes. Mode sets, DAC
// writes and ordinary memory cost nothing.
#pragma once

#include <cstdint>

#include "platform/device.h"

namespace vemo::platform {

// pass_retrace, charge_access, accesses_until_retrace and charge_accesses
// are the display model's door (platform/display_port.h).

// The real clock's rule, the same on every platform: the number of the
// first retrace due after now_ns, so that a retrace that fell before the
// call does not count and a slow moment never makes later retraces early...
inline int64_t next_retrace_number(int64_t epoch_ns, int64_t now_ns) {
  return (now_ns - epoch_ns) / kRetracePeriodNs + 1;
}
// ...and when retrace k is due, on CLOCK_MONOTONIC.
inline int64_t retrace_deadline_ns(int64_t epoch_ns, int64_t k) { return epoch_ns + k * kRetracePeriodNs; }

// Copies the visible state of the device into the frame ring (if a host
// consumes frames). In the virtual clock it waits while the ring is full, so
// no frame is ever dropped; in the real clock a full ring drops the frame.
void publish_frame(DeviceState* d);

// The consumer's side of the frame ring (the host). The oldest frame not
// yet released, or null when the ring is empty; the frame stays valid until
// release_frame, which hands its slot back to the publisher and wakes it.
const Frame* next_frame(DeviceState* d);
void release_frame(DeviceState* d);
// Blocks until a frame is published or timeout_ns passes (whichever comes
// first; it may also return early). Returns at once when a frame is waiting.
void wait_for_frame(DeviceState* d, int64_t timeout_ns);

// Observer for tests: called in-process after every retrace passes, with
// the device already updated. Null to remove.
using RetraceObserver = void (*)(const DeviceState& d, void* user);
void set_retrace_observer(RetraceObserver observer, void* user);

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();

// In the real clock a retrace's sleep ends this much before its deadline
// and a spin waits out the rest; the margin follows the oversleeps measured
// so far in this process.
int64_t pacing_margin_ns();

}  // namespace vemo::platform
