// Configuration changes while the lab runs: SIGHUP and the reload request make the router
// read QVL.INI again and restart the devices whose configuration changed; a restart
// request restarts one. Real router, serqvl and test_device processes.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "qvl/qvlroute.h"
#include "router/control_request.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

// Waits for a condition with a generous bound; never a measure of speed.
bool eventually(const std::function<bool()> &condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition())
      return true;
    ::poll(nullptr, 0, 20);
  }
  return condition();
}

bool has(const std::vector<pid_t> &pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

std::string serqvl() { return buildPath("bin/serqvl"); }
std::string echoDevice() { return buildPath("bin/test_device"); }

// Device 3: serqvl with the given modules; device 5: the echoing test device.
std::string lab(const std::string &device3Modules, const std::string &device5Extra = "") {
  return "[Device3]\nProgram=" + serqvl() + "\n" + device3Modules + "\n[Device5]\nProgram=" + echoDevice() + "\n" +
         device5Extra;
}

// A command left pending: sent on its own handle, its reply taken later.
class Pending {
public:
  Pending(int device, const std::string &line) : device_(device) {
    EXPECT_EQ(OpenQVLInterface(&handle_), 0);
    EXPECT_EQ(SendQVLCommand(handle_, static_cast<int16_t>(device), line.c_str(), 1), 0);
  }
  ~Pending() { CloseQVLInterface(handle_); }
  // The reply text, or "<code N>" for the router's code.
  std::string reply() {
    int16_t rc = WaitQVLReply(handle_, 120000);
    char text[QVL_ROUTE_MAX_TEXT + 1];
    int16_t from = 0;
    if (rc == 0)
      rc = GetQVLReply(handle_, &from, text, sizeof text, 0);
    return rc == 0 ? std::string(text) : "<code " + std::to_string(rc) + ">";
  }

private:
  int device_;
  uint16_t handle_ = 0;
};

// The program that serves a device now: the newest child not in before.
pid_t newChild(const RouterFixture &router, const std::vector<pid_t> &before) {
  for (pid_t p : router.devices())
    if (!has(before, p) && !processEnded(p))
      return p;
  return 0;
}

TEST(Reload, ChangedDeviceRestartsWithItsNewModulesWhileAnotherKeepsItsProgram) {
  RouterFixture router(lab("Module0=Monitor"));
  std::string before = ask(router.socket(), 3, "DHW");
  ASSERT_EQ(ask(router.socket(), 5, "hello"), "echo:hello");
  std::vector<pid_t> pids = router.devices();
  ASSERT_EQ(pids.size(), 2u);
  pid_t device3 = pids[0], device5 = pids[1];

  // Device 5 is busy with a command while the configuration changes under device 3.
  Pending busy(5, "SLOW 1500");
  router.dir().write("QVL.INI", lab("Module0=Monitor\nModule1=Monitor"));
  ASSERT_EQ(::kill(router.pid(), SIGHUP), 0);
  ASSERT_TRUE(eventually([&] { return router.log().find("QVL.INI reloaded; restarted: 3\n") != std::string::npos; }))
      << router.log();

  std::string after = ask(router.socket(), 3, "DHW");
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("01 Monitor"), std::string::npos) << after;
  EXPECT_EQ(busy.reply(), "echo:SLOW 1500");
  EXPECT_TRUE(has(router.devices(), device5));
  EXPECT_TRUE(eventually([&] { return processEnded(device3); }));
  EXPECT_NE(newChild(router, {device3, device5}), 0);

  // A reload with nothing changed restarts nothing.
  ASSERT_EQ(::kill(router.pid(), SIGHUP), 0);
  ASSERT_TRUE(eventually([&] { return router.log().find("no running device changed") != std::string::npos; }))
      << router.log();
  EXPECT_TRUE(has(router.devices(), device5));
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), after);
}

TEST(Reload, CommandPendingOnARestartedDeviceIsAnsweredDeviceLost) {
  const struct {
    const char *name;
    std::string ini;  // written before the trigger; empty: unchanged
    bool signal;      // SIGHUP, else a restart request
    const char *logged;
    bool startsAgain; // the next command is served
  } cases[] = {
      {"its section changed", lab("Module0=Monitor", "Note=b\n"), true, "device 5: its configuration changed", true},
      {"its section is gone", "[Device3]\nProgram=" + serqvl() + "\nModule0=Monitor\n", true,
       "device 5: its section is gone from QVL.INI: stopped", false},
      {"a restart request", "", false, "device 5: restart requested", true},
  };
  // Routed, so that every pending command waits in the router (a linked client asks
  // the new program again for a command that never reached the old one).
  ::setenv("QVL_ROUTE_LINKS", "0", 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RouterFixture router(lab("Module0=Monitor", "Note=a\n"));
    ASSERT_EQ(ask(router.socket(), 5, "hello"), "echo:hello");
    pid_t old = router.firstDevice();
    // One command runs and never ends by itself; others wait behind it.
    Pending running(5, "SLOW 600000");
    Pending waiting(5, "after");
    // Both are in the router before the trigger: a round trip through it to another
    // device ends only after it has read what was sent before.
    ask(router.socket(), 3, "REPORT");
    std::vector<pid_t> before = router.devices();
    if (!c.ini.empty())
      router.dir().write("QVL.INI", c.ini);
    std::string restartText;
    if (c.signal) {
      ASSERT_EQ(::kill(router.pid(), SIGHUP), 0);
    } else {
      route::ControlAnswer a = route::requestRestart(router.socket(), 5);
      EXPECT_EQ(a.status, 0) << a.text;
      restartText = a.text;
    }
    EXPECT_EQ(running.reply(), "<code " + std::to_string(QVL_ROUTE_DEVICE_LOST) + ">");
    EXPECT_EQ(waiting.reply(), "<code " + std::to_string(QVL_ROUTE_DEVICE_LOST) + ">");
    EXPECT_NE(router.log().find(c.logged), std::string::npos) << router.log();
    // The old program went (asked to close, killed when it would not).
    EXPECT_TRUE(eventually([&] { return processEnded(old); }));
    if (c.startsAgain) {
      EXPECT_EQ(ask(router.socket(), 5, "again"), "echo:again");
      pid_t now = newChild(router, before);
      EXPECT_NE(now, 0);
      if (!c.signal) {
        EXPECT_EQ(restartText, "device 5 restarted, pid " + std::to_string(now));
      }
    }
  }
}

TEST(Reload, BrokenIniKeepsTheRunningConfigurationAndSaysWhy) {
  const struct {
    const char *name;
    std::string text; // empty: the file is removed
    const char *why;
  } cases[] = {
      {"a section without ]", "[Device3\nModule0=Monitor\n", "line 1: a section name without ]"},
      {"a key before any section", "Module1=Monitor\n[Device3]\nModule0=Monitor\n",
       "line 1: a key before the first section"},
      {"a line without =", lab("Module0=Monitor\nModule1 Monitor"), "line 4: neither [section], key=value"},
      {"an empty section name", lab("Module0=Monitor") + "[ ]\n", "line 6: a section without a name"},
      {"no file", "", "cannot read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RouterFixture router(lab("Module0=Monitor"));
    std::string before = ask(router.socket(), 3, "DHW");
    pid_t device3 = router.firstDevice();
    if (c.text.empty())
      ::unlink(router.dir().file("QVL.INI").c_str());
    else
      router.dir().write("QVL.INI", c.text);
    // Through the reload request: the answer says why.
    route::ControlAnswer a = route::requestReload(router.socket());
    EXPECT_EQ(a.status, QVL_ROUTE_BAD_ARGUMENT);
    EXPECT_NE(a.text.find(c.why), std::string::npos) << a.text;
    // Through SIGHUP: the log says why.
    ASSERT_EQ(::kill(router.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] {
      std::string log = router.log();
      size_t first = log.find("QVL.INI not reloaded");
      return first != std::string::npos && log.find("QVL.INI not reloaded", first + 1) != std::string::npos;
    })) << router.log();
    EXPECT_NE(router.log().find(std::string(c.why)), std::string::npos) << router.log();
    EXPECT_NE(router.log().find("the configuration stays as it was"), std::string::npos);
    EXPECT_EQ(ask(router.socket(), 3, "DHW"), before);
    EXPECT_TRUE(has(router.devices(), device3));
    EXPECT_FALSE(processEnded(device3));
    // Mended, the next reload takes it.
    router.dir().write("QVL.INI", lab("Module0=Monitor\nModule1=Monitor"));
    a = route::requestReload(router.socket());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.text, "QVL.INI reloaded; restarted: 3");
    EXPECT_NE(ask(router.socket(), 3, "DHW").find("01 Monitor"), std::string::npos);
  }
}

TEST(Reload, DefinitionFileOfAModuleCountsAsTheDevicesConfiguration) {
  // Device 5 names a module type whose [SERQVL.*] section names a file: a change in
  // the section or the file restarts device 5 and only it.
  const struct {
    const char *name;
    std::string section;
    std::string file;
    bool restarts;
  } cases[] = {
      {"nothing changed", "QVDFile=a.qvd\n", "one\n", false},
      {"the file's text", "QVDFile=a.qvd\n", "two\n", true},
      {"the section", "QVDFile=b.qvd\n", "one\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto ini = [](const std::string &serial) {
      return lab("Module0=Monitor", "Module0=Scale\n") + "[SERQVL.Scale]\n" + serial;
    };
    RouterFixture router(ini("QVDFile=a.qvd\n"));
    router.dir().write("a.qvd", "one\n");
    router.dir().write("b.qvd", "one\n");
    ASSERT_EQ(ask(router.socket(), 5, "hello"), "echo:hello");
    ASSERT_NE(ask(router.socket(), 3, "DHW").substr(0, 6), "<code ");
    router.dir().write("QVL.INI", ini(c.section));
    router.dir().write("a.qvd", c.file);
    route::ControlAnswer a = route::requestReload(router.socket());
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.text, c.restarts ? "QVL.INI reloaded; restarted: 5" : "QVL.INI reloaded; no running device changed");
  }
}

} // namespace
} // namespace qvl::test
