// The serial module operations as the commands see them, on modules whose instruments
// need no port (PORT=0) unless a case says otherwise.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/channels/values.h"
#include "device/host/background.h"
#include "device/monitor/monitor.h"
#include "tests/device/serial_definitions.h"
#include "tests/device/serial_rig.h"
#include "tests/support/probe_module.h"

namespace qvl::test {
namespace {

std::string opsModule(int port = 0) {
  std::string qvd = header(port, 0, 100) + message(0, "") + message(1, "q");
  qvd += chan(0, 1, 1, "Ain") + "max=2000\nmin=-5\n";
  qvd += chan(1, 1, 2) + chan(2, 1, 3) + chan(3, 1, 4) + chan(4, 1, 5, "Loc") + chan(5, 1, 0) + chan(6, 1, 7);
  return qvd;
}

struct Case {
  std::vector<std::string> before;
  std::string line;
  std::string reply;
  int16_t outcome;
};

TEST(SerialModule, AttributesDescriptionsScalingAndNames) {
  const std::vector<Case> cases = {
      {{}, "DESCRIBE 30000", "30000 XR E10 MA N U S O", 0},
      {{}, "DESCRIBE 30001", "30001 XWR E10 MA N U S O", 0},
      {{}, "DESCRIBE 30002", "30002 XR E10 MD N R01 U", 0},
      {{}, "DESCRIBE 30003", "30003 XWR E10 MD N R01 U", 0},
      {{}, "DESCRIBE 30004", "30004 XWR E10 MA N U S O", 0},
      {{}, "DESCRIBE 30005", "30005 X E0 MA N U", 0},
      {{}, "DESCRIBE 30006", "30006 X E0 MA N U", 0},
      {{}, "SHOW 30000 E M", "30000 E=1 M=A", 0},
      {{}, "SHOW 30006 E M", "30006 E=1 M=D", 0},
      {{}, "SHOW 30005 E", "30005 E=0", 0},
      {{"DEFINE 30002 M=d"}, "SHOW 30002 M", "30002 M=D", 0},
      {{}, "DEFINE 30002 M=A", " ", 212},
      {{}, "DEFINE 30005 E=1", " ", 207},
      {{}, "DEFINE 30002 R=2", " ", 219},
      {{"DEFINE 30004 S=2 O=1", "WRITE 30004 21"}, "READ 30004", "21", 0},
      {{"WRITE Loc 4.5"}, "READ Loc", "4.5", 0},
      {{"DEFINE 30000 N=Other", "CLEAR 30000"}, "SHOW 30000 N", "30000 N=Ain", 0},
      {{"WRITE 30001 5"}, "WRITE 30003 1", " ", 104}, // both outputs wait: the message goes, but no port
      {{"DEFINE 30004 S=0"}, "WRITE 30004 5", " ", 104},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    SerialRig rig;
    rig.module("Ops", opsModule());
    ASSERT_EQ(rig.start(), 0);
    for (const std::string &b : c.before)
      rig(b);
    EXPECT_EQ(rig(c.line), c.reply);
    EXPECT_EQ(rig.last(), c.outcome);
  }
}

TEST(SerialModule, ScaledValuesAndLimitsReachTheEngineUnscaled) {
  SerialRig rig;
  rig.module("Ops", opsModule());
  ASSERT_EQ(rig.start(), 0);
  rig("DEFINE 30004 S=2 O=1");
  rig("WRITE 30004 21");
  EXPECT_EQ(rig.channel(0, 4).value, "10");
  rig("DEFINE 30000 S=0.5");
  std::string text;
  EXPECT_EQ(dev::readOne(rig.device.core(), 0, dev::readcode::kUpperLimit, text), 0);
  EXPECT_EQ(text, "1000");
  EXPECT_EQ(dev::readOne(rig.device.core(), 0, dev::readcode::kLowerLimit, text), 0);
  EXPECT_EQ(text, "-2.5");
}

// A serial type moved by CHW serves its own module wherever it stands.
TEST(SerialModule, TypePlacedInAnotherSlotKeepsItsModule) {
  SerialRig rig;
  rig.module("Ops", opsModule());
  ASSERT_EQ(rig.start(), 0);
  rig("WRITE Loc 7");
  EXPECT_EQ(rig("CHW 12 Ops"), " ");
  EXPECT_EQ(rig("READ 31204"), "7");
  rig("WRITE 31204 8");
  EXPECT_EQ(rig("READ Loc"), "8");
}

TEST(SerialModule, PortOutsideTheTableFailsTheModulesFirstChannel) {
  SerialRig rig;
  rig.module("Far", opsModule(30));
  EXPECT_EQ(rig.start(), 106);
  EXPECT_EQ(rig("READ 30000"), "READ failed");
  EXPECT_EQ(rig.last(), 105);
  EXPECT_EQ(rig("READ Loc"), " ") << "its other channels are still served";
}

// Two modules share COM7; the second one's start-up message gets no answer. Its
// channels are still those of its definition, and a value its instrument sends later
// reads as that value, never as the "0" of a channel that was never configured.
TEST(SerialModule, FailedStartUpMessageLeavesTheChannelsConfigured) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("First", header(7, 0, 100) + message(0, "a") + message(1, "a?", R"t(\E(0)"\C(013)")t") + chan(0, 1, 1));
  rig.module("Second", header(7, 0, 100, 0) + message(0, "b", R"t(\E(0)"\C(013)")t") +
                           message(1, "b?", R"t(\E(0)"\C(013)")t") + chan(0, 1, 1, "Level") + chan(1, 1, 1));
  EXPECT_EQ(rig.start(), 106) << "the second module's start-up message went unanswered";
  EXPECT_EQ(com.received(), "ab");
  EXPECT_EQ(rig("SHOW 30100 E M S O"), "30100 E=1 M=A O=0 S=1");
  EXPECT_EQ(rig("SHOW Level E"), "30100 E=1") << "the name from the definition is given";
  rig.reply(7, 5, "42.5\r");
  EXPECT_EQ(rig("READ 30100"), "42.5");
  EXPECT_EQ(rig.last(), 0);
  EXPECT_EQ(com.received(), "b?") << "the port stays open for both modules";
  rig.clock.advance(1);
  EXPECT_EQ(rig("READ 30100"), "READ failed") << "an unanswered read fails, it never reads 0";
  EXPECT_EQ(rig.last(), 105);
}

// A module that cannot start fails its channel 0 with 106 and says why: the file, and
// the key and value behind the failure.
TEST(SerialModule, ModuleThatCannotStartSaysWhy) {
  const std::string body = message(0, "") + chan(0, 0, 1);
  const struct {
    const char *name;
    std::string qvd;
    std::string why;
  } cases[] = {
      {"no BAUD", "[COMMUNICATIONS]\nPORT=7\n" + body,
       "BAUD=0 is not a rate COM7 can take (a file without BAUD reads 0)"},
      {"BAUD below 1", "[COMMUNICATIONS]\nPORT=7\nBAUD=-300\n" + body, "BAUD=-300 is not a rate COM7 can take"},
      {"nine data bits", "[COMMUNICATIONS]\nPORT=7\nBAUD=9600\nBITS=9\n" + body, "BITS=9 is not 5 to 8 data bits"},
      {"parity 7", "[COMMUNICATIONS]\nPORT=7\nBAUD=9600\nPARITY=7\n" + body, "PARITY=7 is not a parity (0 to 4)"},
      {"no such port", header(9, 0, 100) + body, "COM9: No such file or directory"}, // a dangling link
      {"port above the table", header(30, 0, 100) + body, "PORT=30 names no port the device has (COM1 to COM23)"},
      {"start-up message unanswered", header(7, 0, 100) + message(0, "Z", R"t(\E(0)"\C(013)")t") + chan(0, 0, 1),
       "its start-up message (Message0) failed on COM7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SerialRig rig;
    rig.port(7);
    std::filesystem::create_symlink(rig.dir.file("nowhere"), rig.dir.file("COM9"));
    rig.module("Meter", c.qvd);
    rig.modules.back().path = "/lab/meter.qvd";
    EXPECT_EQ(rig.start(), 106);
    EXPECT_EQ(rig.shown, std::vector<std::string>{"SerQVL Load Error: Cannot start Meter of /lab/meter.qvd: " + c.why});
  }
}

TEST(SerialModule, ModuleWithoutChannelsStillStartsItsInstrument) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Bare", header(7, 0, 100) + message(0, "init"));
  EXPECT_EQ(rig.start(), 0);
  EXPECT_EQ(com.received(), "init");
  EXPECT_EQ(rig("DHW"), "00 Bare 0 0");
}

TEST(SerialModule, BackgroundChannelsJoinTheServiceList) {
  SerialRig rig;
  rig.port(7);
  rig.module("Bg", header(7, 1, 100) + message(0, "") + message(1, "a") + chan(0, 1, 1) + chan(1, 1, 0));
  ASSERT_EQ(rig.start(), 0);
  EXPECT_TRUE(rig.device.core().services.contains(0));
  EXPECT_FALSE(rig.device.core().services.contains(1)) << "a disabled channel is not served";
}

// The device closes: every channel gets its reset, monitors give back the outputs they
// hold (a serial output is sent its release value), and the ports are closed before
// the device unregisters, so that a device started in its place can open them.
TEST(SerialModule, ClosingResetsEveryChannelReleasesHeldOutputsAndClosesThePorts) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Valve", header(7, 0, 100) + message(0, "") + message(1, R"t(V\E(0)\C(13))t") + chan(0, 1, 2, "Valve"));
  ProbeState probe;
  rig.device.core().moduleList[2] = "Probe";
  rig.device.core().moduleList[4] = "Monitor";
  ASSERT_EQ(rig.start({dev::monitorType(), probeType(probe)}), 0);
  rig("DEFINE 30400 T=H S=80 O=75 C=30200 W=30000 E=1");
  rig("DEFINE 30401 T=H S=80 O=75 C=30200 W=30201 E=1");
  probe.values[200] = "90";
  EXPECT_EQ(rig("AREAD 30200"), "90/30400/30401");
  EXPECT_EQ(com.received(), "V1\r");
  EXPECT_EQ(probe.written[201], "1");
  ASSERT_EQ(qvl::dev::monitorState(rig.device.core()).holds(0), 1);

  dev::shutdownChannels(rig.device);
  for (uint16_t c = 200; c < 205; ++c)
    EXPECT_EQ(probe.resets[c], 1) << c;
  EXPECT_EQ(com.received(), "V0\r") << "the valve is given back";
  EXPECT_EQ(probe.written[201], "0");
  EXPECT_EQ(qvl::dev::monitorState(rig.device.core()).holds(0), 0);
  EXPECT_EQ(qvl::dev::monitorState(rig.device.core()).holds(201), 0);
  CommSettings settings{7, 9600, 8, 0, 1, 0};
  int32_t handle = CommOpen(&settings);
  EXPECT_GE(handle, 3) << "COM7 is free again: " << CommLastError();
  CommClose(handle);
}

} // namespace
} // namespace qvl::test
