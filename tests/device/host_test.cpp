/*
 * Checks the device program's start-up pieces, each called directly. The start command line is
 * parsed into a StartRequest holding a message code, device number and trace flag. The window
 * title and the numbered message texts are checked. Host::initialise takes the device's prefix and
 * module list from an INI file.
 */
#include <gtest/gtest.h>

#include "device/host/command_line.h"
#include "device/host/host.h"
#include "device/interp/messages.h"
#include "tests/device/device_fixture.h"
#include "tests/support/process.h"

namespace {

using qvl::dev::parseCommandLine;

// Message 0 means the line was accepted; a keyword without a usable number gives 5 and anything
// else gives 4. Device and trace are compared only for accepted lines. Trace needs upper-case
// TRACE within the first 20 characters.
TEST(CommandLine, KeywordNumberAndTrace) {
  struct {
    const char *line;
    int message;
    int device;
    bool trace;
  } cases[] = {
      {"QVLROUTE 3", 0, 3, false},
      {"qvlroute 7", 0, 7, false},
      {"QVLROUTE    12 TRACE", 0, 12, true},
      {"QVLROUTE 3 trace", 0, 3, false},            // only upper case turns trace on
      {"QVLROUTE 3          TRACE", 0, 3, false},   // TRACE beyond the 20 characters
      {"QVLROUTE120", 0, 120, false},
      {"QVLROUTE", 5, 0, false},
      {"QVLROUTE x", 5, 0, false},
      {"", 4, 0, false},
      {"QVLROUT 3", 4, 0, false},
      {"--about", 4, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    qvl::dev::StartRequest r = parseCommandLine(c.line);
    EXPECT_EQ(r.message, c.message);
    if (c.message == 0) {
      EXPECT_EQ(r.device, c.device);
      EXPECT_EQ(r.trace, c.trace);
    }
  }
}

TEST(CommandLine, WindowTitle) {
  EXPECT_EQ(qvl::dev::windowTitle(3, true), "QVL Device 3 [Trace]");
  EXPECT_EQ(qvl::dev::windowTitle(3, false), "QVL Device 3");
}

TEST(Messages, AllTwelveTextsExist) {
  for (int id = 1; id <= 12; ++id)
    EXPECT_FALSE(qvl::dev::messageText(id).empty()) << id;
  EXPECT_EQ(qvl::dev::messageText(7), "Warning - Command lost in transit!");
  EXPECT_TRUE(qvl::dev::messageText(13).empty());
}

TEST(Initialise, PrefixAndModuleListFromTheConfiguration) {
  qvl::test::ScratchDir dir;
  // Device 120's module 4 name is longer than eleven characters, and device 7's section uses a
  // lower-case key.
  dir.write("QVL.INI", "[Device120]\nModule0=\nModule4=SomethingLongerThanEleven\n[Device7]\nmodule2=Foo\n");
  for (int number : {7, 120}) {
    SCOPED_TRACE(number);
    qvl::FakeClock clock;
    qvl::dev::Device device(clock);
    qvl::dev::StartRequest request{0, static_cast<int16_t>(number), false};
    qvl::dev::Host host(device, request);
    ASSERT_TRUE(host.initialise(dir.file("QVL.INI")));
    // Device 7 gets prefix "7" and device 120 gets "0". A long module name is cut to its first
    // eleven characters.
    EXPECT_EQ(device.core().prefix, number == 7 ? "7" : "0");
    if (number == 120)
      EXPECT_EQ(device.core().moduleList[4], "SomethingLo");
    else
      EXPECT_EQ(device.core().moduleList[2], "Foo");
  }
}

} // namespace
