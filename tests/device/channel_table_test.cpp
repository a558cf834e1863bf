// Channel numbers, names and specifiers; the module service list.
#include <gtest/gtest.h>

#include "device/channels/specifier.h"
#include "tests/device/device_fixture.h"

namespace {

using qvl::dev::kNoChannel;
using qvl::dev::resolveSpecifier;
using qvl::test::DeviceRun;

TEST(Specifier, ResolvesNumbersRangesAndNames) {
  DeviceRun run;
  ASSERT_EQ(run("DEFINE 30102 N=Flow"), " ");
  struct {
    const char *text;
    int16_t code;
    uint16_t first, last;
  } cases[] = {
      {"30102", 9904, 102, 102},
      {"030102", 9907, 0, 0},            // not the device's number: a name
      {"30105", 9906, 0, 0},             // module 1 has 5 channels: 0 to 4
      {"30102-30199", 9905, 102, 199},   // the last need not exist
      {"30150-30102", 9908, 0, 0},
      {"30150-30299", 9905, 200, 299},   // a missing first starts at the next channel
      {"30600-30999", 9908, 0, 0},       // nothing from there on
      {"3010", 9906, 0, 0},
      {"301x2", 9906, 0, 0},
      {"3010-2", 9906, 0, 0},
      {"30102+30199", 9906, 0, 0},
      {"flow", 9904, 102, 102},          // names match without regard to case
      {"Pressure", 9907, 0, 0},
      {"", 9906, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    qvl::dev::Resolved r = resolveSpecifier(run.device.core(), c.text);
    EXPECT_EQ(r.code, c.code);
    if (c.code == 9904 || c.code == 9905) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(Specifier, TwoDigitDeviceParts) {
  DeviceRun run(12);
  EXPECT_EQ(resolveSpecifier(run.device.core(), "120102").code, 9904);
  qvl::dev::Resolved r = resolveSpecifier(run.device.core(), "120102-120199");
  EXPECT_EQ(r.code, 9905);
  EXPECT_EQ(r.first, 102);
  EXPECT_EQ(r.last, 199);
  EXPECT_EQ(resolveSpecifier(run.device.core(), "10102").code, 9904); // the device part is not compared
}

TEST(Specifier, NoTextIsTakenAsANumberWithoutAPrefix) {
  DeviceRun run;
  run.device.core().prefix.clear();
  EXPECT_EQ(resolveSpecifier(run.device.core(), "30102").code, 9907);
}

TEST(ChannelTable, NextWalksAcrossModules) {
  DeviceRun run;
  const qvl::dev::ChannelTable &t = run.device.core().channels;
  EXPECT_EQ(t.first(), 100);
  EXPECT_EQ(t.next(103), 104);
  EXPECT_EQ(t.next(104), 200);
  EXPECT_EQ(t.next(204), 500);
  EXPECT_EQ(t.next(502), kNoChannel);
  EXPECT_FALSE(t.exists(-1));
  EXPECT_FALSE(t.exists(3000));
  EXPECT_FALSE(t.exists(0)); // slot 0 is empty
}

TEST(Names, AssignKeepsTheListSortedAndRefusesBadNames) {
  DeviceRun run;
  qvl::dev::NameList &names = run.device.core().names;
  struct {
    uint16_t channel;
    const char *name;
    int16_t code;
  } cases[] = {
      {100, "zeta", 0},   {101, "Alpha", 0},  {102, "beta_2", 0},
      {103, "ALPHA", 213},                      // another channel's name, any case
      {101, "alpha", 0},                        // the same channel: fine
      {104, "", 214},     {104, "abcdefghijklm", 214}, {104, "a-b", 214}, {104, "a b", 214},
      {104, "3abc", 215},                       // begins like a channel number on device 3
      {104, "abcdefghijkl", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names.assign(c.channel, c.name, "3"), c.code);
  }
  std::vector<std::string> order;
  for (const auto &e : names.entries())
    order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"abcdefghijkl", "Alpha", "beta_2", "zeta"}));
  EXPECT_EQ(names.remove(103), 9907);
}

TEST(ServiceList, ServesRoundRobinAndKeepsOneEntryPerChannel) {
  DeviceRun run;
  qvl::dev::ChannelDevice &d = run.device.core();
  EXPECT_EQ(d.services.request(d, 100, 7, true), 0);
  EXPECT_EQ(d.services.request(d, 100, 7, true), 0);
  EXPECT_EQ(d.services.request(d, 101, 7, true), 0);
  EXPECT_EQ(d.services.size(), 2u);
  EXPECT_EQ(d.services.request(d, 100, 6, true), 9909);
  EXPECT_EQ(d.services.request(d, 500, 7, true), 9909); // Silent has no control
  EXPECT_EQ(d.services.request(d, 600, 7, true), 9906);
  for (int i = 0; i < 4; ++i)
    d.services.step(d);
  EXPECT_EQ(run.probe.services[100], 2);
  EXPECT_EQ(run.probe.services[101], 2);
  EXPECT_EQ(d.services.request(d, 104, 7, false), 0); // none to remove: fine
}

} // namespace
