// Waits of the serial engine that only move a fake clock: the fuzz targets never sleep
// and never find bytes waiting.
#pragma once

#include "device/serial/engine.h"
#include "platform/clock.h"

namespace qvl::fuzz {

class ClockWaits : public dev::serial::Waits {
public:
  explicit ClockWaits(FakeClock &clock) : clock_(clock) {}
  bool readable(int32_t, uint32_t ms) override { return clock_.advance(ms), false; }
  void sleep(uint32_t ms) override { clock_.advance(ms); }

private:
  FakeClock &clock_;
};

} // namespace qvl::fuzz
