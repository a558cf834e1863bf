// The device program as the router starts it: trace output, start-up messages, close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/support/process.h"

namespace {

using qvl::test::ask;
using qvl::test::buildPath;
using qvl::test::RouterFixture;

TEST(DeviceHost, TraceCopiesEveryCommandAndReply) {
  // Trace=1 makes the router log copy each command and reply with "QVL Dev 3 Cmnd" and "QVL Dev 3
  // Rply" prefixes; the router is stopped before its log is read.
  RouterFixture router("[Device3]\nTrace=1\n");
  ASSERT_EQ(ask(router.socket(), 3, "DOPTIONS"), "E=0 A=0 D=0");
  router.stop();
  EXPECT_NE(router.log().find("QVL Dev 3 CmndDOPTIONS\nQVL Dev 3 RplyE=0 A=0 D=0\n"), std::string::npos)
      << router.log();
}

TEST(DeviceHost, StartedByHandItSaysSoAndEnds) {
  // Started by hand with no device number, or with one that is not a number, the program writes
  // one message to stderr and still exits with status 0.
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "QVL Device: This QVL device will be loaded automatically when needed.\n"},
      {{"QVLROUTE"}, "QVL Device: Device number not specified\n"},
      {{"qvlroute", "x"}, "QVL Device: Device number not specified\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{buildPath("bin/serqvl")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(qvl::test::run(argv, "", out, err), 0);
    EXPECT_EQ(err, c.message);
  }
}

TEST(DeviceHost, AboutShowsTheCommandSetAndHandler) {
  std::string out, err;
  ASSERT_EQ(qvl::test::run({buildPath("bin/serqvl"), "--about"}, "", out, err), 0);
  EXPECT_NE(out.find("Command set : QVL 5.02"), std::string::npos);
  EXPECT_NE(out.find("WinApp Device  Version 6.02"), std::string::npos);
  EXPECT_NE(out.find("Handlers: SerQVL Serial Instrument Driver"), std::string::npos);
}

TEST(DeviceHost, UnknownModulesAreReportedOncePerSlot) {
  // Module0 and Module7 name unknown types and Module9 is empty, so exactly two copies of the
  // message must appear in the log.
  RouterFixture router("[Device3]\nModule0=NoSuchType\nModule7=Other\nModule9=\n");
  ASSERT_EQ(ask(router.socket(), 3, "DOPTIONS"), "E=0 A=0 D=0");
  router.stop();
  std::string log = router.log();
  std::string line = "QVL Device 3: QVL.INI lists an unknown module in this device. Use Qvlconf to rebuild the "
                     "device list.\n";
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << log;
}

// A device whose registration is refused (its number is taken, or no router answers)
// says so and ends; the registered device serves on.
TEST(DeviceHost, RefusedRegistrationIsShownAndTheProcessEnds) {
  RouterFixture router("[Device3]\n");
  // Echo is switched on in the first device so that the final DOPTIONS reply, still prefixed,
  // shows that same process serving after both refused starts.
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS E=1"), "COP E=1");
  const struct {
    const char *name;
    std::string socket;
  } cases[] = {
      {"number taken", router.socket()},
      {"no router", router.dir().file("nobody.sock")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(qvl::test::run({buildPath("bin/serqvl"), "QVLROUTE", "3"}, "", out, err,
                             {"QVL_ROUTER=" + c.socket, "QVL_INI=" + router.dir().file("QVL.INI")}),
              0);
    EXPECT_NE(err.find("QVL Device 3: Error - Failed to register with QVLROUTE\n"), std::string::npos) << err;
  }
  EXPECT_EQ(ask(router.socket(), 3, "DOPTIONS"), "DOP E=1 A=0 D=0") << "the first device still serves";
}

TEST(DeviceHost, ATerminatedDeviceIsStartedAgainByTheNextCommand) {
  RouterFixture router("[Device3]\n");
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS E=1"), "COP E=1");
  // The router's children file under /proc lists its child process ids, and the first one is taken
  // as the device process.
  std::ifstream children("/proc/" + std::to_string(router.process().pid()) + "/task/" +
                         std::to_string(router.process().pid()) + "/children");
  pid_t device = 0;
  children >> device;
  ASSERT_GT(device, 0);
  ::kill(device, SIGTERM);
  // The fresh process starts with every option at 0 again.
  std::string reply;
  // The device is asked up to 100 times until its options read all zero again; the echo option set
  // before the kill is gone, which shows that a new process answered.
  for (int i = 0; i < 100 && reply != "E=0 A=0 D=0"; ++i)
    reply = ask(router.socket(), 3, "DOPTIONS");
  EXPECT_EQ(reply, "E=0 A=0 D=0");
  int status = router.stop();
  // The router must still end normally with status 0 after one of its devices was killed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
