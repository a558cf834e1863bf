// The router hands a device several commands at once; the device runs them one at a
// time in order. What clients see stays as it was: replies in order and only to the
// client that asked, the sending order of each client kept, and a device that dies
// failing everything it was handed and everything queued with status 5.
#include "tests/e2e/router_peers.h"

#include <memory>
#include <string>
#include <vector>

namespace qvl::test {
namespace {

// A device of the test's own on a raw connection: it registers, then sees the Command
// frames exactly as the router sends them.
class RawDevice {
public:
  RawDevice(const std::string &path, int device) : io_(rawConnect(path)) {
    route::Frame hello;
    hello.type = route::FrameType::Hello;
    hello.flags = route::kRoleDevice;
    hello.device = static_cast<int16_t>(device);
    route::Frame welcome;
    registered = io_.send(hello) && io_.flushBlocking(10000) && io_.receiveFrame(welcome, 10000) &&
                 welcome.type == route::FrameType::Welcome && welcome.status == 0;
  }
  // The next Command frame; type Hello when none came.
  route::Frame command() {
    route::Frame f;
    if (!io_.receiveFrame(f, 10000))
      f.type = route::FrameType::Hello;
    return f;
  }
  void reply(uint32_t token, const std::string &text) { write(route::FrameType::DeviceReply, token, text); }
  void ack(uint32_t token) { write(route::FrameType::Ack, token, ""); }
  bool registered = false;

private:
  void write(route::FrameType type, uint32_t token, const std::string &text) {
    route::Frame f;
    f.type = type;
    f.id = token;
    f.text = text;
    ASSERT_TRUE(io_.send(f) && io_.flushBlocking(10000));
  }
  route::Connection io_;
};

TEST(RouterPipeline, TheDeviceIsHandedWhatWaitsAndAnswersInOrder) {
  RouterFixture router("[Device7]\nProgram=/nonexistent/device\n");
  auto owned = std::make_unique<RawDevice>(router.socket(), 7);
  RawDevice &device = *owned;
  ASSERT_TRUE(device.registered);
  Client a(router.socket()), b(router.socket());
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  // 40 commands from two clients, interleaved, none answered yet.
  for (int i = 0; i < 20; ++i) {
    a.send(7, "A" + std::to_string(i));
    b.send(7, "B" + std::to_string(i), i % 5 != 0); // some want no reply
  }
  // More than one arrives before the first is acked: the router does not wait.
  std::vector<route::Frame> handed{device.command(), device.command()};
  ASSERT_EQ(handed[0].type, route::FrameType::Command);
  ASSERT_EQ(handed[1].type, route::FrameType::Command);
  // A reply or ack for any command but the first is not taken.
  device.reply(handed[1].id, "out of turn");
  device.ack(handed[1].id);
  // Each client's commands come in its sending order.
  int nextOf[2] = {0, 0};
  for (size_t done = 0; done < 40; ++done) {
    if (handed.size() <= done)
      handed.push_back(device.command());
    const route::Frame &f = handed[done];
    ASSERT_EQ(f.type, route::FrameType::Command) << done;
    int &expected = nextOf[f.text[0] == 'B'];
    EXPECT_EQ(f.text.substr(1), std::to_string(expected++)) << f.text;
    if (f.flags & QVL_FLAG_REPLY_WANTED)
      device.reply(f.id, "r:" + f.text);
    device.ack(f.id);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a.next(), "r:A" + std::to_string(i));
    if (i % 5 != 0) {
      EXPECT_EQ(b.next(), "r:B" + std::to_string(i));
    }
  }
  owned.reset(); // the device leaves before the router stops
  expectCleanExit(router);
}

TEST(RouterPipeline, ADeviceThatDiesFailsAllItWasHandedAndAllQueued) {
  RouterFixture router(testDeviceIni(5));
  // One client: its sending order is the order the device gets them (the order of
  // several clients' commands is the order the router reads them).
  Client a(router.socket());
  ASSERT_EQ(a.rc, 0);
  a.send(5, "first");
  a.send(5, "SLOW 200"); // the rest are handed or queued meanwhile
  a.send(5, "CRASH");
  for (int i = 0; i < 60; ++i)
    a.send(5, "after " + std::to_string(i), i % 3 != 0);
  EXPECT_EQ(a.next(), "echo:first");
  EXPECT_EQ(a.next(), "echo:SLOW 200");
  EXPECT_EQ(a.next(), "<code 5>");
  for (int i = 0; i < 60; ++i) {
    if (i % 3 != 0) {
      EXPECT_EQ(a.next(), "<code 5>") << i;
    }
  }
  a.send(5, "again");
  EXPECT_EQ(a.next(), "echo:again");
  expectCleanExit(router);
}

// A router that stops fails every handed command with 5 and asks the device to close:
// the device runs none of those it has not begun. On a link the command it runs still
// answers (it did run); the rest fail as the link closes, with 6 as the router has gone.
TEST(RouterPipeline, HandedCommandsNotBegunDoNotRunAfterAClose) {
  ::setenv("TEST_DEVICE_MODE", "log", 1);
  RouterFixture router(testDeviceIni(5));
  ::unsetenv("TEST_DEVICE_MODE");
  Client c(router.socket());
  ASSERT_EQ(c.rc, 0);
  c.send(5, "SLOW 500");
  c.send(5, "behind 1");
  c.send(5, "behind 2");
  for (int i = 0; i < 10000 && router.log().find("ran:SLOW 500") == std::string::npos; ++i)
    ::usleep(1000);
  ASSERT_NE(router.log().find("ran:SLOW 500"), std::string::npos) << router.log();
  expectCleanExit(router);
  EXPECT_EQ(c.next(), linksInUse() ? "echo:SLOW 500" : "<code 5>");
  const char *lost = linksInUse() ? "<code 6>" : "<code 5>"; // a link reports the router gone
  EXPECT_EQ(c.next(), lost);
  EXPECT_EQ(c.next(), lost);
  EXPECT_EQ(router.log().find("ran:behind"), std::string::npos) << router.log();
}

// serqvl takes what it was handed together and runs it one command at a time: each
// REPORT answers the outcome of the command just before it.
TEST(RouterPipeline, SerqvlRunsAHandedBatchInOrder) {
  RouterFixture router("[Device3]\n");
  ASSERT_EQ(ask(router.socket(), 3, "DOPTIONS"), "E=0 A=0 D=0");
  Client c(router.socket());
  ASSERT_EQ(c.rc, 0);
  const std::vector<std::string> lines{"READ 2900", "DOPTIONS", "SHOW 9999", "NOSUCH", "DEFINE 9999", "ERRORS"};
  for (int round = 0; round < 10; ++round)
    for (const std::string &line : lines) {
      c.send(3, line);
      c.send(3, "REPORT");
    }
  for (int round = 0; round < 10; ++round)
    for (const std::string &line : lines) {
      std::string reply = c.nextWithOutcome();
      std::string outcome = reply.substr(reply.rfind('|') + 1);
      EXPECT_EQ(c.next(), outcome) << line;
    }
  expectCleanExit(router);
}

} // namespace
} // namespace qvl::test
