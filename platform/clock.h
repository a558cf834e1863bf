// The millisecond count: CLOCK_MONOTONIC in ms, cut to 32 bits. Intervals are unsigned
// 32-bit differences, so they stay right across the wrap. Code that times things takes
// a Clock, so tests hand in a FakeClock and never sleep for timing rules.
#pragma once

#include <cstdint>

namespace qvl {

class Clock {
public:
  virtual ~Clock() = default;
  virtual uint32_t nowMs() = 0;
  // Milliseconds since a start time, across the 32-bit wrap.
  uint32_t since(uint32_t start) { return nowMs() - start; }
};

class SystemClock final : public Clock {
public:
  uint32_t nowMs() override;
  static SystemClock &instance();
};

class FakeClock final : public Clock {
public:
  explicit FakeClock(uint32_t start = 0) : now_(start) {}
  uint32_t nowMs() override { return now_; }
  void advance(uint32_t ms) { now_ += ms; }
  void set(uint32_t ms) { now_ = ms; }

private:
  uint32_t now_;
};

uint32_t monotonicMs();

} // namespace qvl
