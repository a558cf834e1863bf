// The fleet state as the broker's messages shape it: which topics it takes, how a value
// turns stale (by its mark, or by its age when no message came), what a vanished site
// means for its devices, and what an emptied retained topic removes.
#include <gtest/gtest.h>

#include "services/web/fleet_state.h"

namespace qvl::web {
namespace {

constexpr int64_t kNow = 1'800'000'000'000;
// Taken live, a value's age counts from when it was taken, so the time of 1 in it does not make it
// stale.
const std::string kFresh = R"({"value":21.5,"time":1,"outcome":0,"unit":"degC","good":1,"stale":false})";

// The first device of the named site in the overview, or a null JSON value when the overview has
// no such site.
nlohmann::json deviceOf(const FleetState &s, const std::string &site) {
  // The one clock for every call below; each age the tests expect is measured from it, against the
  // bound of 30000 ms given to each FleetState.
  auto all = s.overview(kNow);
  for (auto &e : all["sites"])
    if (e["site"] == site)
      return e["devices"].at(0);
  return nullptr;
}

TEST(FleetState, TakesTheBridgesTopicsOnly) {
  // Each case says whether take should accept the topic and payload: the status words, the value
  // and alarm kinds, a JSON object for a value, a short numeric device and a payload within
  // kMaxFleetPayload.
  struct Case {
    std::string topic, payload;
    bool taken;
  } cases[] = {
      {"qvl/hall2/status", "online", true},
      {"qvl/hall2/status", "maybe", false},
      {"qvl/hall2/3/status", "error: too many names", true},
      {"qvl/hall2/3/value/Temp1", kFresh, true},
      {"qvl/hall2/3/value/Temp1", "not json", false},
      {"qvl/hall2/3/value/Temp1", "[1,2]", false},
      {"qvl/hall2/3/value/", kFresh, false},
      {"qvl/hall2/3abc/value/Temp1", kFresh, false},
      {"qvl/hall2/123456/value/Temp1", kFresh, false},
      {"qvl/hall2/3/alarm/HOT", R"({"state":"tripped"})", true},
      {"qvl/hall2/3/command", "READ Temp1", false},
      {"other/hall2/status", "online", false},
      {"qvl//status", "online", false},
      {"qvl/hall2/3/value/Temp1", std::string(kMaxFleetPayload + 1, ' '), false},
  };
  for (auto &c : cases) {
    // A new state for each case, so that no earlier case can change the verdict of the next.
    FleetState s({}, 30000);
    EXPECT_EQ(s.take(c.topic, c.payload, false, kNow), c.taken) << c.topic << " " << c.payload.substr(0, 40);
  }
}

TEST(FleetState, StaleByMarkOrByAge) {
  FleetState s({}, 30000);
  s.take("qvl/a/3/value/Fresh", kFresh, false, kNow);
  // Marked stale by the bridge, stale whatever its age.
  s.take("qvl/a/3/value/Marked", R"({"value":1,"time":1,"outcome":0,"good":1,"stale":true})", false, kNow);
  // Retained from the broker's store: its age is the bridge's time of it, not now.
  s.take("qvl/a/3/value/OldRetained", R"({"value":1,"time":)" + std::to_string(kNow - 60000) + R"(,"stale":false})",
         true, kNow);
  s.take("qvl/a/3/value/NewRetained", R"({"value":1,"time":)" + std::to_string(kNow - 1000) + R"(,"stale":false})",
         true, kNow);
  // Taken 31000 ms before kNow and evaluated at kNow: 31000 is above the 30000 bound.
  s.take("qvl/a/3/value/Quiet", kFresh, false, kNow - 31000); // nothing came since
  auto d = s.device("a", "3", kNow);
  ASSERT_TRUE(d);
  std::map<std::string, bool> stale;
  for (auto &c : (*d)["channels"])
    stale[c["channel"]] = c["stale"];
  EXPECT_EQ(stale, (std::map<std::string, bool>{
                       {"Fresh", false}, {"Marked", true}, {"OldRetained", true}, {"NewRetained", false}, {"Quiet", true}}));
  // Marked, OldRetained and Quiet give 3 stale of the 5 channels.
  EXPECT_EQ(deviceOf(s, "a")["stale"], 3);
  EXPECT_EQ(deviceOf(s, "a")["channels"], 5);
}

TEST(FleetState, AVanishedSiteTakesItsDevicesOffline) {
  FleetState s({}, 30000);
  s.take("qvl/a/status", "online", true, kNow);
  s.take("qvl/a/3/status", "online", true, kNow);
  EXPECT_EQ(deviceOf(s, "a")["online"], true);
  // The site going offline takes its device offline, although the device's own status still says
  // online.
  s.take("qvl/a/status", "offline", false, kNow); // the will
  EXPECT_EQ(deviceOf(s, "a")["online"], false);
  EXPECT_FALSE(s.siteOnline("a"));
  s.take("qvl/a/status", "online", false, kNow);
  // With the site back, a device status starting with "error: " keeps the device offline, and the
  // overview reports the text after that prefix.
  s.take("qvl/a/3/status", "error: its channels cannot be learnt", false, kNow);
  EXPECT_EQ(deviceOf(s, "a")["online"], false);
  EXPECT_EQ(deviceOf(s, "a")["error"], "its channels cannot be learnt");
}

TEST(FleetState, AlarmsCountByStateAndAnEmptiedTopicRemoves) {
  FleetState s({}, 30000);
  s.take("qvl/a/3/alarm/HOT", R"({"state":"tripped","alarm":"unacknowledged"})", false, kNow);
  s.take("qvl/a/3/alarm/COLD", R"({"state":"clear","alarm":"returned"})", false, kNow);
  s.take("qvl/a/3/alarm/LOW", R"({"state":"clear","alarm":"normal"})", false, kNow);
  s.take("qvl/a/3/alarm/30501", R"({"state":"tripped","time":1})", false, kNow); // a site without the book
  s.take("qvl/a/3/value/Temp1", kFresh, false, kNow);
  auto alarms = deviceOf(s, "a")["alarms"];
  // Every count key is present, those with no alarm in that state as 0.
  EXPECT_EQ(alarms, (nlohmann::json{{"unacknowledged", 1}, {"acknowledged", 0}, {"returned", 1}, {"shelved", 0},
                                    {"tripped", 1}}));
  // An empty retained payload removes the alarm and the channel, rather than keeping them with an
  // empty value.
  s.take("qvl/a/3/alarm/HOT", "", true, kNow);
  s.take("qvl/a/3/value/Temp1", "", true, kNow);
  EXPECT_EQ(deviceOf(s, "a")["alarms"]["unacknowledged"], 0);
  EXPECT_EQ(deviceOf(s, "a")["channels"], 0);
}

TEST(FleetState, KeepsOnlyTheSitesAsked) {
  // Only the site "north" is kept; a message from any other site is refused and leaves no trace.
  FleetState s({"north"}, 30000);
  EXPECT_TRUE(s.take("qvl/north/status", "online", false, kNow));
  EXPECT_FALSE(s.take("qvl/south/status", "online", false, kNow));
  EXPECT_EQ(s.overview(kNow)["sites"].size(), 1u);
  EXPECT_FALSE(s.device("south", "3", kNow));
}

TEST(FleetState, DevicesInNumberOrder) {
  FleetState s({}, 30000);
  // Given out of order; compared as text they would sort 10, 200, 21, 3.
  for (const char *d : {"10", "3", "200", "21"})
    s.take(std::string("qvl/a/") + d + "/status", "online", false, kNow);
  std::vector<int> order;
  auto all = s.overview(kNow);
  for (auto &d : all["sites"][0]["devices"])
    order.push_back(d["device"]);
  // Sorted by number, not by text.
  EXPECT_EQ(order, (std::vector<int>{3, 10, 21, 200}));
}

} // namespace
} // namespace qvl::web
