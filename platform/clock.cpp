/*
 * Reads CLOCK_MONOTONIC as a 32-bit millisecond count, which SystemClock's single shared instance
 * returns.
 */
#include "platform/clock.h"

#include <time.h>

namespace qvl {

uint32_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The 64-bit arithmetic keeps tv_sec × 1000 from overflowing; cutting to 32 bits then wraps
  // about every 49.7 days.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t SystemClock::nowMs() { return monotonicMs(); }

SystemClock &SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

} // namespace qvl
