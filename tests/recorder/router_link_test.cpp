// The recorder's road to devices, against the real router and the test device program:
// outcomes carried with replies, a device that answers late or dies, a router that is not
// there.
#include <gtest/gtest.h>

#include <atomic>

#include "qvl/qvlroute.h"
#include "services/recorder/router_link.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

using rec::Answer;
using rec::RouterLink;

TEST(RouterLink, RepliesOutcomesLateRepliesAndLostDevices) {
  RouterFixture router("[Device4]\nProgram=" + buildPath("bin/test_device") + "\n");
  std::atomic<bool> stop{false};
  RouterLink link(1000, stop);
  ASSERT_EQ(link.connect(0), 0);
  EXPECT_EQ(link.generation(), 1u);

  Answer a = link.ask(4, "OUTCOME 114");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.reply, "outcome:114");
  EXPECT_EQ(a.outcome, 114);
  EXPECT_EQ(link.failureOutcome(4, a), 114) << "the carried outcome, no REPORT";

  // A reply without an outcome: REPORT is asked (this device answers it with no code).
  a = link.ask(4, "HELLO");
  EXPECT_EQ(a.reply, "echo:HELLO");
  EXPECT_EQ(a.outcome, -1);
  EXPECT_EQ(link.failureOutcome(4, a), -1);

  // A reply that comes after the time allowed is dropped, never taken for the next one.
  a = link.ask(4, "SLOW 1500");
  EXPECT_EQ(a.status, RouterLink::kNoReplyInTime);
  a = link.ask(4, "OUTCOME 7");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.reply, "outcome:7");

  a = link.ask(4, "CRASH");
  EXPECT_EQ(a.status, QVL_ROUTE_DEVICE_LOST);
  a = link.ask(4, "OUTCOME 0");
  EXPECT_EQ(a.reply, "outcome:0") << "the next command starts the device again";

  // A stop ends a wait at once.
  stop.store(true);
  a = link.ask(4, "SLOW 2000");
  EXPECT_EQ(a.status, RouterLink::kStopped);
}

TEST(RouterLink, ConnectsWithBackOffAndCountsConnections) {
  ScratchDir dir;
  std::string socket = dir.file("r.sock");
  ::setenv("QVL_ROUTER", socket.c_str(), 1);
  std::atomic<bool> stop{false};
  RouterLink link(1000, stop);
  EXPECT_EQ(link.connect(1000), QVL_ROUTE_UNREACHABLE);
  EXPECT_FALSE(link.connected());
  EXPECT_EQ(link.ask(4, "HELLO").status, QVL_ROUTE_UNREACHABLE);
  dir.write("QVL.INI", "[Device4]\nProgram=" + buildPath("bin/test_device") + "\n");
  Process router({buildPath("bin/qvlroute"), "--config", dir.file("QVL.INI"), "--socket", socket}, "",
                 dir.file("router.log"));
  ASSERT_TRUE(waitForSocket(socket));
  // Within the back-off no attempt is made; after it the connection is made.
  EXPECT_EQ(link.connect(1050), QVL_ROUTE_UNREACHABLE);
  EXPECT_EQ(link.connect(1100), 0);
  EXPECT_EQ(link.generation(), 1u);
  EXPECT_EQ(link.ask(4, "HELLO").reply, "echo:HELLO");
  router.stop(SIGKILL);
  // The device answers over its link until it has seen the router go (then it closes);
  // after that the loss is the router's.
  Answer after = link.ask(4, "HELLO");
  for (int i = 0; i < 500 && after.status == 0; ++i)
    after = link.ask(4, "HELLO");
  EXPECT_EQ(after.status, QVL_ROUTE_CONNECTION_LOST);
  EXPECT_FALSE(link.connected());
}

} // namespace
} // namespace qvl::test
