// Idle processes sleep: a device's 10 ms timer runs only while its background pass has
// work (a monitor channel to scan, a background instrument to poll), and the router's
// tick only while a device is starting. Seen from outside in the timer descriptors'
// settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qvl/qvlroute.h"
#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

// The period of each timer descriptor the process holds, in nanoseconds ("0": stopped).
std::vector<std::string> timerPeriods(pid_t pid) {
  std::vector<std::string> periods;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[timerfd]")
      continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      // it_interval: (seconds, nanoseconds)
      if (line.rfind("it_interval:", 0) != 0)
        continue;
      long long s = 0, ns = 0;
      std::sscanf(line.c_str(), "it_interval: (%lld, %lld)", &s, &ns);
      periods.push_back(std::to_string(s * 1000000000LL + ns));
    }
  }
  return periods;
}

// The periods once they are as wanted, or as they are after a generous guard: the
// process sets its timer when it goes round its loop, a moment after it answered.
std::vector<std::string> settled(pid_t pid, const std::vector<std::string> &wanted) {
  std::vector<std::string> now = timerPeriods(pid);
  for (int i = 0; i < 10000 && now != wanted; ++i) {
    ::usleep(1000);
    now = timerPeriods(pid);
  }
  return now;
}

const std::vector<std::string> kStopped{"0"};
const std::vector<std::string> kTenMs{"10000000"};

TEST(Idle, TheDeviceTimerRunsOnlyWhileTheBackgroundPassHasWork) {
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/test_serqvl") + "\nModule1=Probe\nModule4=Monitor\n");
  ASSERT_EQ(ask(router.socket(), 3, "REPORT"), "0");
  std::vector<pid_t> devices = router.devices();
  ASSERT_EQ(devices.size(), 1u);
  struct Step {
    std::string line, reply;
    std::vector<std::string> timer;
  } steps[] = {
      {"DOPTIONS", "E=0 A=0 D=0", kStopped},
      {"DEFINE 30400 T=H S=10 O=5 C=30100 W=30101 E=1 R=0", " ", kTenMs},
      {"WRITE 30100 20", " ", kTenMs},
      {"DEFINE 30401 T=L S=0 O=2 C=30100 W=30102 E=1 R=0", " ", kTenMs},
      {"DEFINE 30400 E=0", " ", kTenMs},
      {"CLEAR 30401", " ", kStopped},
      {"READ 30100", "20", kStopped},
  };
  for (const Step &step : steps) {
    EXPECT_EQ(ask(router.socket(), 3, step.line), step.reply) << step.line;
    EXPECT_EQ(settled(devices[0], step.timer), step.timer) << step.line;
  }
  EXPECT_EQ(settled(router.process().pid(), kStopped), kStopped) << "an idle router sleeps too";
}

// A background instrument polls from start-up on, with no command to wake the device.
TEST(Idle, ABackgroundInstrumentKeepsTheTimerRunning) {
  Instruments lab("port 2\nreply \"T?\\r\" \"21.5\\r\"\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  const ScratchDir &dir = lab.dir;
  dir.write("poll.qvd", "[COMMUNICATIONS]\nPORT=2\nBAUD=9600\n[MODULE]\nreadmode=1\ntimeout=200\n"
                        "[Message0]\nname=none\n[Message1]\nname=t\nprompt=T?\\C(13)\n"
                        "parse=\\E(0)\"\\C(013)\"\n[chan0]\nMessage=1\nmode=1\n");
  RouterFixture router("[Device3]\nModule0=Poll\n[SERQVL.Poll]\nQVDFile=" + dir.file("poll.qvd") + "\n");
  ASSERT_EQ(ask(router.socket(), 3, "REPORT"), "0");
  std::vector<pid_t> devices = router.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(settled(devices[0], kTenMs), kTenMs);
}

// The router ticks while a device is starting (its start budget runs), then sleeps.
TEST(Idle, TheRouterTicksOnlyWhileADeviceStarts) {
  ::setenv("TEST_DEVICE_MODE", "silent", 1);
  RouterFixture router("[Device5]\nProgram=" + buildPath("bin/test_device") + "\n",
                       {"--start-timeout", "1000"});
  ::unsetenv("TEST_DEVICE_MODE");
  ::setenv("QVL_ROUTER", router.socket().c_str(), 1);
  uint16_t waiting = 0;
  ASSERT_EQ(OpenQVLInterface(&waiting), 0);
  ASSERT_EQ(SendQVLCommand(waiting, 5, "never answered", 1), 0);
  // The start budget is 1 s: the tick runs until it has passed.
  EXPECT_EQ(settled(router.process().pid(), {"250000000"}), std::vector<std::string>{"250000000"});
  ASSERT_EQ(WaitQVLReply(waiting, 10000), 0);
  char text[64];
  int16_t from = 0;
  EXPECT_EQ(GetQVLReply(waiting, &from, text, sizeof text, 0), QVL_ROUTE_DEVICE_START);
  CloseQVLInterface(waiting);
  EXPECT_EQ(settled(router.process().pid(), kStopped), kStopped);
}

} // namespace
} // namespace qvl::test
