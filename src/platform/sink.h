// Frame sinks: where the host sends the frames it takes out of the ring.
//
// The host (vemo-play) owns one or more sinks, chosen at run time: the frame
// log, snapshots, the window, the recorder. Each gets every frame it is
// handed in order; the window may be handed only the newest in the real
// clock.
#pragma once

#include "platform/device.h"

namespace vemo::platform {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Takes one frame, straight from the ring. A repeated frame (repeat set)
  // carries only its tick and mode: its picture and palette are those of
  // the frame before, which the sink keeps if it needs them. Returns false
  // when the user asked to end the run (window closed, Esc).
  virtual bool frame(const Frame& f) = 0;
  // Called often while no frame comes (the host waits); handles window
  // events. Returns false when the user asked to end the run.
  virtual bool idle() { return true; }
  // The run was stopped before its program ended (a signal, the window
  // closed); finish() follows.
  virtual void cut_short() {}
  // The run has ended; flush and close. Called once.
  virtual void finish() {}
  // True when the sink could not do its work (a file that could not be
  // written); it has said why on stderr. The host then fails the run.
  virtual bool failed() const { return false; }
};

}  // namespace vemo::platform
