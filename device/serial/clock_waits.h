// Waits of the serial engine that only move a fake clock: pauses cost nothing and no
// bytes ever wait. For running the engine without a port (qvldebug send, fuzz targets).
#pragma once

#include "device/serial/engine.h"
#include "platform/clock.h"

namespace qvl::dev::serial {

class ClockWaits : public Waits {
public:
  explicit ClockWaits(FakeClock &clock) : clock_(clock) {}
  bool readable(int32_t, uint32_t ms) override { return clock_.advance(ms), false; }
  void sleep(uint32_t ms) override { clock_.advance(ms); }

private:
  FakeClock &clock_;
};

} // namespace qvl::dev::serial
