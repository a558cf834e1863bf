// CHW, DHW and LIST.
#include <gtest/gtest.h>

#include "tests/device/device_fixture.h"

namespace {

using qvl::test::DeviceRun;
using qvl::test::runCases;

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
  run.device.services.request(run.device, 103, 7, true);
  run("CHW 1 Probe");
  EXPECT_EQ(run.last(), 0);
  for (uint16_t c = 100; c < 105; ++c)
    EXPECT_EQ(run.probe.resets[c], 1) << c;
  EXPECT_EQ(run("SHOW 30102 N F"), "30102 N= F=0");
  EXPECT_EQ(run("SHOW Other E"), "30202 E=1"); // another slot keeps its names
  EXPECT_EQ(run.device.services.size(), 0u);
  run("CHW 1 NONE");
  EXPECT_EQ(run("READ 30100"), "READ failed");
  EXPECT_EQ(run.last(), 310);
  run("CHW 1 Probe 1"); // a failed check changes nothing
  EXPECT_EQ(run("DHW"), "02 Probe 0 5 05 Silent 0 3");
}

TEST(Dhw, ListsOccupiedSlots) {
  runCases({
      {{}, "DHW", "01 Probe 0 5 02 Probe 0 5 05 Silent 0 3", 0},
      {{"COP E=1"}, "DHW", "DHW 01 Probe 0 5 DHW 02 Probe 0 5 DHW 05 Silent 0 3", 0},
      {{"CHW 1 NONE", "CHW 2 NONE", "CHW 5 NONE"}, "DHW", " ", 0},
  });
}

TEST(List, NamesFiveToAnItem) {
  DeviceRun run;
  const char *names[] = {"a1", "B2", "c3", "D4", "e5", "f6", "G7", "h8", "i9", "j10", "k11", "l12"};
  uint16_t channels[] = {100, 101, 102, 103, 104, 200, 201, 202, 203, 204, 500, 501};
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(run.device.names.assign(channels[i], names[i], "3"), 0);
  run.device.channels.record(501)->M = 'Z';
  EXPECT_EQ(run("LIST chan"), "a1 B2 c3 D4 e5 f6 G7 h8 i9 j10 k11"); // sorted without regard to case
  run("CCONFIG RP=2C");
  EXPECT_EQ(run("LIST C"), "a1,B2,c3,D4,e5 f6,G7,h8,i9,j10 k11");
  EXPECT_EQ(run("LIST Z"), "l12");
  EXPECT_EQ(run("LIST HW"), "Monitor,Probe,Silent");
}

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
