// What the effects' tests share: a show directory with real pictures in
// place of the show's own, the buffers the show frame would allocate, and a
// way to look at the display at every retrace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/device.h"
#include "testkit/testkit.h"

namespace vemo::effects_test {

// The fixture show's pictures (tests/fixtures), under the names the effects
// open: vemodata.005 behind the dots, vemodata.006 under the tile scatter,
// vemodata.112 the title. Each has every kind of pixel the effects treat
// apart (index 0 where the dots show and the holes are, and other indices),
// so a clone without the shared corpus runs the effects whole.
class EffectsTest : public testkit::DisplayTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Removes the picture and runs the effect: the show must end cleanly,
  // with status 0, a message naming the file, and the display in text mode.
  void expect_clean_end_without(const std::string& picture, void (*effect)());

  std::unique_ptr<testkit::TempDir> dir_;
};

// Calls a function after every retrace while it lives.
class RetraceWatch {
 public:
  explicit RetraceWatch(std::function<void(const platform::DeviceState&)> on_retrace);
  ~RetraceWatch();
  RetraceWatch(const RetraceWatch&) = delete;
  RetraceWatch& operator=(const RetraceWatch&) = delete;

 private:
  std::function<void(const platform::DeviceState&)> on_retrace_;
};

// How many numbers were drawn from the generator to get from state `from`
// to state `to` (up to `limit`; -1 when not reached).
int draws_between(uint32_t from, uint32_t to, int limit = 100000);

// Retraces passed while fn runs.
uint64_t retraces_during(const std::function<void()>& fn);

}  // namespace vemo::effects_test
