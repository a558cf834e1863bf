// Modules whose port would not open when the device started (an adapter not plugged in,
// a gateway that is down) or whose start-up message went unanswered on the port they
// had opened: their later exchanges start them again, after a pause that doubles from
// 1 s to 30 s while the start keeps failing. On a fake clock, so the pauses are exact.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/device/serial_definitions.h"
#include "tests/device/serial_rig.h"

namespace qvl::test {
namespace {

// COM<n> as a link to nothing (an adapter not plugged in), and later plugged in.
void unplugged(SerialRig &rig, int n) {
  std::filesystem::create_symlink(rig.dir.file("nowhere"), rig.dir.file("COM" + std::to_string(n)));
}
PtyInstrument &plugIn(SerialRig &rig, int n) {
  std::filesystem::remove(rig.dir.file("COM" + std::to_string(n)));
  return rig.port(n);
}

TEST(SerialRestart, APortPluggedInAfterTheStartIsOpenedByALaterExchange) {
  SerialRig rig;
  unplugged(rig, 7);
  rig.module("Balance", kBalance);
  EXPECT_EQ(rig.start(), 106);
  ASSERT_EQ(rig.shown.size(), 1u);
  EXPECT_NE(rig.shown[0].find("COM7: No such file or directory"), std::string::npos) << rig.shown[0];
  EXPECT_EQ(rig("READ Weight"), "READ failed");
  EXPECT_EQ(rig.last(), 105);

  PtyInstrument &com = plugIn(rig, 7);
  rig.clock.advance(999);
  EXPECT_EQ(rig("READ Weight"), "READ failed") << "not tried again before the pause has passed";
  EXPECT_EQ(com.received(), "");

  rig.clock.advance(1);
  rig.reply(7, 60, "+0123.45 g\r\n");
  EXPECT_EQ(rig("READ Weight"), "+0123.45");
  EXPECT_EQ(rig.last(), 0);
  EXPECT_EQ(com.received(), "Z\r\nP\r\n") << "the module's start-up message goes first";
  EXPECT_EQ(rig.shown.size(), 1u) << "a start tried again shows nothing";

  rig.clock.advance(2001);
  rig.reply(7, 10, "+0001.00 g\r\n");
  EXPECT_EQ(rig("READ Weight"), "+0001.00");
  EXPECT_EQ(com.received(), "P\r\n") << "started once";
}

// The start-up message needs an answer the instrument does not give until the end; each
// try that fails is seen as its prompt on the line, and the next one comes only after
// the pause that follows it.
TEST(SerialRestart, TriesComeAfterPausesThatDoubleUpTo30Seconds) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Meter", header(7, 0, 100, -1) + message(0, "Z", R"t(\E(0)"\C(013)")t") +
                          message(1, "Q", R"t(\E(0)"\C(013)")t") + chan(0, 1, 1, "V"));
  EXPECT_EQ(rig.start(), 106);
  EXPECT_EQ(com.received(), "Z");
  for (uint32_t pause : {1000u, 2000u, 4000u, 8000u, 16000u, 30000u, 30000u}) {
    SCOPED_TRACE(pause);
    rig.clock.advance(pause - 1);
    EXPECT_EQ(rig("READ V"), "READ failed");
    EXPECT_EQ(com.received(), "");
    rig.clock.advance(1);
    EXPECT_EQ(rig("READ V"), "READ failed");
    EXPECT_EQ(com.received(), "Z");
  }
  rig.clock.advance(30000);
  rig.reply(7, 10, "1\r");
  rig.reply(7, 20, "7\r");
  EXPECT_EQ(rig("READ V"), "7");
  EXPECT_EQ(com.received(), "ZQ");
}

// A polled module is started by its background steps once the pause has passed, and its
// cycle then runs as it would have from the device's start.
TEST(SerialRestart, APolledModuleIsStartedByItsBackgroundSteps) {
  SerialRig rig;
  unplugged(rig, 7);
  rig.module("Cycle", header(7, 1, 100) + message(0, "0") + message(1, "1") + message(2, "2"));
  EXPECT_EQ(rig.start(), 106);
  PtyInstrument &com = plugIn(rig, 7);
  for (int step = 0; step < 99; ++step)
    rig.tick();
  EXPECT_EQ(com.received(), "") << "not tried again before the pause has passed";
  for (int step = 0; step < 9; ++step)
    rig.tick();
  const std::string sent = com.received();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.rfind('0'), 0u) << sent << ": message 0 once, first";
  EXPECT_NE(sent.find("12"), std::string::npos) << sent << ": then messages 1 and 2 in turn";
}

// Once the device has closed its ports (it is closing), nothing opens one again.
TEST(SerialRestart, NoStartIsTriedAgainAfterThePortsAreClosed) {
  SerialRig rig;
  unplugged(rig, 7);
  rig.module("Balance", kBalance);
  EXPECT_EQ(rig.start(), 106);
  PtyInstrument &com = plugIn(rig, 7);
  rig.engine().closePorts();
  rig.clock.advance(60000);
  EXPECT_EQ(rig("READ Weight"), "READ failed");
  EXPECT_EQ(com.received(), "");
}

// Two modules on one port that would not open: once one of them has opened it, the
// other runs its start-up message at its next exchange, without waiting out its pause.
TEST(SerialRestart, AModuleOnAPortItsNeighbourOpenedStartsAtItsNextExchange) {
  SerialRig rig;
  unplugged(rig, 7);
  rig.module("First", header(7, 0, 100, -1) + message(0, "A") + message(1, "Q", R"t(\E(0)"\C(013)")t") +
                          chan(0, 1, 1, "V"));
  rig.module("Second", header(7, 0, 100, -1) + message(0, "B") + message(1, "R", R"t(\E(0)"\C(013)")t") +
                           chan(0, 1, 1, "W"));
  EXPECT_EQ(rig.start(), 106);
  rig.clock.advance(1000);
  EXPECT_EQ(rig("READ W"), "READ failed"); // Second tries and fails: its next try is 2 s away
  PtyInstrument &com = plugIn(rig, 7);
  rig.reply(7, 10, "1\r");
  EXPECT_EQ(rig("READ V"), "1");
  EXPECT_EQ(com.received(), "AQ");
  rig.reply(7, 10, "2\r");
  EXPECT_EQ(rig("READ W"), "2");
  EXPECT_EQ(com.received(), "BR");
}

} // namespace
} // namespace qvl::test
