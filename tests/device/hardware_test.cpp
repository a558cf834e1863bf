// CHW, DHW and LIST.
#include <gtest/gtest.h>

#include "tests/device/device_fixture.h"

namespace {

using qvl::test::DeviceRun;
using qvl::test::runCases;

// CHW checks the slot number (380), then the type name (381), then the trailing argument (382),
// and each failing check overwrites the outcome: "CHW 30 Foo" ends at 381, not 380. Type names
// match without regard to case. The echo gives the stored spelling and a two-digit slot, and for
// NONE an empty type field.
TEST(Chw, ChecksInOrderAndTheLastFailingCheckWins) {
  runCases({
      {{}, "CHW 7 Probe", " ", 0},
      {{"COP E=1"}, "CHW 7 probe", "CHW 07 Probe 0", 0},
      {{"COP E=1"}, "CHW 7 nOnE", "CHW 07  0", 0},
      {{}, "CHW 7 probe 0", " ", 0},
      {{}, "CHW 7 PROBE 01", " ", 0},
      {{}, "CHW 7 Probe 1", " ", 382},
      {{}, "CHW 30 Probe", " ", 380},
      {{}, "CHW x Probe", " ", 380},
      {{}, "CHW 7", " ", 381},
      {{}, "CHW", " ", 381},
      {{}, "CHW 7 Foo", " ", 381},
      {{}, "CHW 30 Foo", " ", 381},
      {{}, "CHW 30 Foo 1", " ", 382},
      {{"COP E=1"}, "CHW 7 Foo", "CHW failed", 381},
  });
}

TEST(Chw, ReplacingAModuleResetsUnnamesAndRecreatesItsChannels) {
  DeviceRun run;
  run("DEFINE 30102 N=Flow F=5");
  run("DEFINE 30202 N=Other");
  // Leaves a pending service request on channel 103, so the test can show that replacing the
  // module drops it.
  run.device.core().services.request(run.device.core(), 103, 7, true);
  run("CHW 1 Probe");
  EXPECT_EQ(run.last(), 0);
  // Each of the five channels 100 to 104 of slot 1 is reset exactly once by the replacement.
  for (uint16_t c = 100; c < 105; ++c)
    EXPECT_EQ(run.probe.resets[c], 1) << c;
  EXPECT_EQ(run("SHOW 30102 N F"), "30102 N= F=0");
  EXPECT_EQ(run("SHOW Other E"), "30202 E=1"); // another slot keeps its names
  EXPECT_EQ(run.device.core().services.size(), 0u);
  run("CHW 1 NONE");
  EXPECT_EQ(run("READ 30100"), "READ failed");
  EXPECT_EQ(run.last(), 310);
  // Slot 1 stays empty after this refused line, so DHW lists only slots 2 and 5.
  run("CHW 1 Probe 1"); // a failed check changes nothing
  EXPECT_EQ(run("DHW"), "02 Probe 0 5 05 Silent 0 3");
}

// Each item is the two-digit slot, the type name and two numbers. With echo, every item carries
// its own DHW prefix. With no slot occupied, the reply is a single space.
TEST(Dhw, ListsOccupiedSlots) {
  runCases({
      {{}, "DHW", "01 Probe 0 5 02 Probe 0 5 05 Silent 0 3", 0},
      {{"COP E=1"}, "DHW", "DHW 01 Probe 0 5 DHW 02 Probe 0 5 DHW 05 Silent 0 3", 0},
      {{"CHW 1 NONE", "CHW 2 NONE", "CHW 5 NONE"}, "DHW", " ", 0},
  });
}

// A bound may have leading zeros, and an open end such as "2-" lists only the start slot. A
// reversed or empty range lists nothing, with outcome 0. A word that is not a range is ignored.
TEST(Dhw, ListsTheSlotsOfARange) {
  runCases({
      {{}, "DHW 2", "02 Probe 0 5", 0},
      {{}, "DHW 2-5", "02 Probe 0 5 05 Silent 0 3", 0},
      {{}, "DHW 00-1", "01 Probe 0 5", 0},
      {{}, "DHW 2-", "02 Probe 0 5", 0},
      {{}, "DHW 3-4", " ", 0},
      {{}, "DHW 5-2", " ", 0},
      {{}, "DHW 6-99999", " ", 0},
      {{}, "DHW x", "01 Probe 0 5 02 Probe 0 5 05 Silent 0 3", 0}, // not a range: ignored
      {{"COP E=1"}, "DHW 1-2", "DHW 01 Probe 0 5 DHW 02 Probe 0 5", 0},
      {{"COP E=1"}, "HELP DHW", "HELP DHW {modnum{-modnum}}", 0},
  });
}

TEST(Dhw, AListTooLongForOneReplyIsHadInRanges) {
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo on" : "echo off");
    DeviceRun run;
    if (echo)
      run("COP E=1");
    for (int slot = 0; slot < 30; ++slot)
      run("CHW " + std::to_string(slot) + " Monitor");
    run("DHW");
    // routerReply is read instead of the reply text because it is what the router gets: ERROR 30
    // in place of the overflowed reply, with 30 recorded as the outcome.
    EXPECT_EQ(qvl::dev::routerReply(run.device.core()), "ERROR 30");
    EXPECT_EQ(run.last(), 30);
    std::string listed;
    for (const char *range : {"DHW 0-9", "DHW 10-19", "DHW 20-29"}) {
      run(range);
      std::string reply = qvl::dev::routerReply(run.device.core());
      EXPECT_EQ(run.last(), 0) << range;
      listed += (listed.empty() ? "" : " ") + reply;
    }
    std::string expected;
    for (int slot = 0; slot < 30; ++slot)
      expected += std::string(slot ? " " : "") + (echo ? "DHW " : "") + (slot < 10 ? "0" : "") +
                  std::to_string(slot) + " Monitor 0 20";
    EXPECT_EQ(listed, expected);
  }
}

TEST(List, NamesFiveToAnItem) {
  DeviceRun run;
  const char *names[] = {"a1", "B2", "c3", "D4", "e5", "f6", "G7", "h8", "i9", "j10", "k11", "l12"};
  uint16_t channels[] = {100, 101, 102, 103, 104, 200, 201, 202, 203, 204, 500, 501};
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(run.device.core().names.assign(channels[i], names[i], "3"), 0);
  // Setting channel 501's mode to Z moves its name l12 out of LIST C and into LIST Z.
  run.device.core().channels.record(501)->mode = 'Z';
  EXPECT_EQ(run("LIST chan"), "a1 B2 c3 D4 e5 f6 G7 h8 i9 j10 k11"); // sorted without regard to case
  run("CCONFIG RP=2C");
  // With a comma as reply separator, names within each item of five are joined by commas, while
  // items are still joined by spaces.
  EXPECT_EQ(run("LIST C"), "a1,B2,c3,D4,e5 f6,G7,h8,i9,j10 k11");
  EXPECT_EQ(run("LIST Z"), "l12");
  EXPECT_EQ(run("LIST HW"), "Monitor,Probe,Silent");
}

// A listing with nothing to show replies "-" with outcome 0. Only an absent or unknown class is
// refused, with 304.
TEST(List, EmptyListingsAndFailures) {
  runCases({
      {{}, "LIST Z", "-", 0},
      {{"COP E=1"}, "LIST Cxyz", "LIS -", 0},
      {{"COP E=1"}, "LIST MAC", "LIS -", 0},
      {{}, "LIST Q", "LIST failed", 304},
      {{}, "LIST", "LIST failed", 304},
      {{"COP E=1"}, "LIST H", "LIS Monitor Probe Silent", 0},
  });
}

} // namespace
