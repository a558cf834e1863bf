/*
 * Checks that FakeClock intervals survive the 32-bit millisecond wrap, and that two back-to-back
 * SystemClock readings differ by under a second in unsigned arithmetic, so the clock never goes
 * backwards.
 */
#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

TEST(Clock, IntervalsSurviveTheWrapOfTheMillisecondCount) {
  qvl::FakeClock clock(0xFFFFFF00u);
  uint32_t start = clock.nowMs();
  clock.advance(0x200);
  EXPECT_EQ(clock.since(start), 0x200u);
}

TEST(Clock, SystemClockDoesNotGoBackwards) {
  uint32_t a = qvl::SystemClock::instance().nowMs();
  uint32_t b = qvl::SystemClock::instance().nowMs();
  EXPECT_LT(b - a, 1000u);
}

} // namespace
