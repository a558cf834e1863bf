// The transitions built into the library are those of python/qvl/alarm_states.tsv, the
// table the Python package reads: every state, event and condition gives what the file
// says, and nothing where the file has no row.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "services/alarms/alarm_states.h"

namespace qvl::alarms {
namespace {

// The tests below check exactly these five states and six events, so a value must be listed here
// to be covered at all.
const State kAllStates[] = {State::kNormal, State::kUnacknowledged, State::kAcknowledged, State::kReturned,
                            State::kShelved};
const Event kAllEvents[] = {Event::kTrip, Event::kClear, Event::kAcknowledge, Event::kShelve, Event::kUnshelve,
                            Event::kExpire};

TEST(AlarmStates, NamesGoBothWays) {
  for (State s : kAllStates)
    EXPECT_EQ(stateNamed(stateName(s)), s);
  for (Event e : kAllEvents)
    EXPECT_EQ(eventNamed(eventName(e)), e);
  EXPECT_EQ(stateNamed("Normal"), std::nullopt);
  EXPECT_EQ(stateNamed(""), std::nullopt);
  EXPECT_EQ(eventNamed("ack"), std::nullopt);
}

TEST(AlarmStates, NextFollowsTheTableFile) {
  // QVL_SOURCE_ROOT is pasted in as a string literal, so the table is read from the source tree;
  // if the file cannot be opened, the ASSERT stops the test.
  std::ifstream in(QVL_SOURCE_ROOT "/python/qvl/alarm_states.tsv");
  ASSERT_TRUE(in) << "python/qvl/alarm_states.tsv";
  // Keys are (from state, event, whether the condition is active) and the value is the target
  // state's name; a later row for the same key replaces an earlier one.
  std::map<std::tuple<std::string, std::string, bool>, std::string> expected;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    std::string from, event, condition, to;
    std::getline(fields, from, '\t');
    std::getline(fields, event, '\t');
    std::getline(fields, condition, '\t');
    std::getline(fields, to, '\t');
    // A row marked clear fills only the key with false, one marked active only the key with true,
    // and any other value, even an empty one, fills both: "A\tB\tactive\tC" sets only {A, B,
    // true}.
    if (condition != "clear")
      expected[{from, event, true}] = to;
    if (condition != "active")
      expected[{from, event, false}] = to;
  }
  // With no rows every next() would be expected to give nothing, so an empty table must fail here
  // instead of passing.
  ASSERT_FALSE(expected.empty());
  for (State s : kAllStates)
    for (Event e : kAllEvents)
      for (bool active : {false, true}) {
        auto it = expected.find({std::string(stateName(s)), std::string(eventName(e)), active});
        auto got = next(s, e, active);
        SCOPED_TRACE(std::string(stateName(s)) + " " + std::string(eventName(e)) + (active ? " active" : " clear"));
        // A key the file lacks means next() must refuse; a target name that stateNamed() does not
        // know is expected as nullopt as well.
        if (it == expected.end())
          EXPECT_EQ(got, std::nullopt);
        else
          EXPECT_EQ(got, stateNamed(it->second));
      }
}

} // namespace
} // namespace qvl::alarms
