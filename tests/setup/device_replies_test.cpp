// The device replies the library reads, plain and echoed.
#include <gtest/gtest.h>

#include "setup/device_replies.h"

namespace {

using namespace qvl::setup;

// The outcome is the last number, plain or after the echoed REP words. Blank, error, short or
// non-numeric replies, and a number too large, give none.
TEST(DeviceReplies, ReportedOutcomes) {
  struct {
    const char *reply;
    std::optional<int> outcome;
  } cases[] = {
      {"0", 0},           {"201", 201},        {"REP 0 201", 201}, {"REP 0 0", 0},
      {" ", std::nullopt}, {"", std::nullopt}, {"ERROR 30", std::nullopt},
      {"REP 0", std::nullopt}, {"REP 0 x", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(reportedOutcome(c.reply), c.outcome) << '"' << c.reply << '"';
}

TEST(DeviceReplies, ShownDefinitions) {
  EXPECT_EQ(shownDefinition("30101 N=T E=1"), "30101 N=T E=1");
  EXPECT_EQ(shownDefinition("SHO 30101 N=T E=1"), "30101 N=T E=1");
  // Only the echoed word SHO is cut off, so a reply beginning SHOW stays whole.
  EXPECT_EQ(shownDefinition("SHOW failed"), "SHOW failed");
}

// A list reads in groups of four words: a two-digit slot, a type and two numbers. An echoed DHW
// may precede each group, and a blank reply is whole with no module.
TEST(DeviceReplies, ModuleLists) {
  struct {
    const char *reply;
    std::vector<int> slots;
    int error;
    bool whole;
  } cases[] = {
      {"01 Probe 0 5 03 Monitor 0 20", {1, 3}, 0, true},
      {"DHW 01 Probe 0 5 DHW 03 Monitor 0 20", {1, 3}, 0, true},
      {" ", {}, 0, true},
      {"ERROR 30", {}, 30, true},
      {"ERROR x", {}, 0, false},
      {"01 Probe 0", {}, 0, false},
      {"01,Probe,0,5", {}, 0, false},
      {"x1 Probe 0 5", {}, 0, false},
      {"123 Probe 0 5", {}, 0, false},
      {"01 Probe 0 five", {}, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reply);
    ModuleList list = listedModules(c.reply);
    EXPECT_EQ(list.error, c.error);
    EXPECT_EQ(list.whole, c.whole);
    // Slots are compared only for lists read whole.
    if (!c.whole)
      continue;
    std::vector<int> slots;
    for (const ListedModule &m : list.modules)
      slots.push_back(m.slot);
    EXPECT_EQ(slots, c.slots);
  }
  ModuleList list = listedModules("DHW 03 Monitor 0 20");
  ASSERT_EQ(list.modules.size(), 1u);
  EXPECT_EQ(list.modules[0].type, "Monitor");
}

} // namespace
