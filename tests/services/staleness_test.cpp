/*
 * Tests the reading of staleness bounds from one INI section and the check that uses them. A
 * StaleN key gives channel:milliseconds pairs for device N, and a plain Stale key gives the
 * service's own bound. A channel without either gets three polls, but never less than ten seconds.
 * isStale then compares a value's age with that bound.
 */
#include "services/common/staleness.h"

#include <gtest/gtest.h>

#include "platform/ini.h"

namespace qvl::services {
namespace {

TEST(StaleBounds, ChannelThenServiceThenThreePollsOfAtLeastTenSeconds) {
  std::string error;
  auto bounds = StaleBounds::read(IniFile::parse("[Web]\nStale3=Flow:1500, level : 60000\n"), "Web", error);
  ASSERT_TRUE(bounds) << error;
  struct Case {
    int device;
    const char *channel;
    int64_t pollMs;
    int64_t bound;
  } cases[] = {
      {3, "Flow", 1000, 1500},   {3, "LEVEL", 1000, 60000}, {4, "Flow", 1000, 10000},
      {3, "Temp", 100, 10000},   {3, "Temp", 5000, 15000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " of " + std::to_string(c.device));
    EXPECT_EQ(bounds->boundMs(c.device, c.channel, c.pollMs), c.bound);
  }
  // The set default replaces the poll rule only: Flow keeps its own 1500.
  bounds->setDefault(2500);
  EXPECT_EQ(bounds->boundMs(3, "Temp", 5000), 2500);
  EXPECT_EQ(bounds->boundMs(3, "Flow", 5000), 1500);
}

// A channel is known by its name and its full number; a bound given for either holds,
// even one that happens to equal the service's.
TEST(StaleBounds, AChannelKnownByTwoWordsTakesTheBoundGivenForEither) {
  std::string error;
  auto bounds = StaleBounds::read(IniFile::parse("[Recorder]\nStale=4000\nStale3=30101:2500,Level:4000\n"),
                                  "Recorder", error);
  ASSERT_TRUE(bounds) << error;
  EXPECT_EQ(bounds->boundMs(3, {"Flow", "30101"}, 1000), 2500);
  EXPECT_EQ(bounds->boundMs(3, {"30101", "Flow"}, 1000), 2500);
  EXPECT_EQ(bounds->boundMs(3, {"Level", "30102"}, 1000), 4000);
  bounds->set(3, "30102", 9000);
  // Level has its own bound of 4000, equal to the service's, so 30102's 9000 is never reached.
  EXPECT_EQ(bounds->boundMs(3, {"Level", "30102"}, 1000), 4000) << "the first word with its own bound decides";
  // An empty name and an unlisted number fall back to the service's Stale=4000.
  EXPECT_EQ(bounds->boundMs(3, {"", "30103"}, 1000), 4000);
}

TEST(StaleBounds, AKeyThatDoesNotReadIsNamed) {
  const char *bad[][2] = {{"Stale=soon", "Stale=soon"},
                          {"Stale=-5", "Stale=-5"},
                          {"Stale3=Flow", "Stale3=Flow"},
                          {"Stale3=Flow:0", "Stale3=Flow:0"},
                          {"StaleX=Flow:10", "StaleX"}};
  for (auto &[line, named] : bad) {
    SCOPED_TRACE(line);
    std::string error;
    EXPECT_FALSE(StaleBounds::read(IniFile::parse(std::string("[MQTT]\n") + line + "\n"), "MQTT", error));
    EXPECT_NE(error.find(named), std::string::npos) << error;
  }
}

TEST(StaleBounds, AValueNeverReadGoodIsStaleAndAnOldOneBecomesStalePastItsBound) {
  // A last good time of zero counts as never read; an age of exactly 10000 is still fresh, and
  // 10001 is stale.
  EXPECT_TRUE(isStale(0, 1000, 10000));
  EXPECT_FALSE(isStale(50000, 60000, 10000));
  EXPECT_TRUE(isStale(50000, 60001, 10000));
}

} // namespace
} // namespace qvl::services
