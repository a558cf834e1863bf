// Links the router brokers between a client and a device: a device that takes none,
// link requests that break the rules, a link that sends garbage.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "qvl/qvlroute.h"
#include "router/connection.h"
#include "router/protocol.h"
#include "tests/e2e/router_peers.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

using route::Connection;
using route::Frame;
using route::FrameType;

// A device that speaks the frames itself and never says it takes links.
class PlainDevice {
public:
  PlainDevice(const std::string &socket, int16_t number) : io_(rawConnect(socket)) {
    Frame hello;
    hello.type = FrameType::Hello;
    hello.flags = route::kRoleDevice;
    hello.device = number;
    Frame welcome;
    registered_ = io_.send(hello) && io_.flushBlocking(10000) && io_.receiveFrame(welcome, 10000) &&
                  welcome.type == FrameType::Welcome && welcome.status == 0;
  }
  bool registered() const { return registered_; }
  // Takes the next frame; a Command is answered "plain:<line>" (when a reply is wanted)
  // and acked. The frame's type and text, or "" when none came.
  std::string serveOne() {
    Frame frame;
    if (!io_.receiveFrame(frame, 10000))
      return "";
    if (frame.type == FrameType::Command) {
      if (frame.flags & QVL_FLAG_REPLY_WANTED) {
        Frame reply;
        reply.type = FrameType::DeviceReply;
        reply.id = frame.id;
        reply.text = "plain:" + frame.text;
        io_.queue(reply);
      }
      Frame ack;
      ack.type = FrameType::Ack;
      ack.id = frame.id;
      io_.send(ack);
      io_.flushBlocking(10000);
    }
    return std::to_string(static_cast<int>(frame.type)) + ":" + frame.text;
  }

private:
  Connection io_;
  bool registered_ = false;
};

TEST(RouterLinks, ADeviceThatTakesNoLinksHasThemReadByTheRouter) {
  RouterFixture router("");
  auto device = std::make_unique<PlainDevice>(router.socket(), 9);
  ASSERT_TRUE(device->registered());
  Client c(router.socket());
  ASSERT_EQ(c.rc, 0);
  c.send(9, "one");
  c.send(9, "quiet", false);
  c.send(9, "two");
  // Whatever the client's road, the device sees commands only, in the order sent.
  const std::string command = std::to_string(static_cast<int>(FrameType::Command)) + ":";
  EXPECT_EQ(device->serveOne(), command + "one");
  EXPECT_EQ(device->serveOne(), command + "quiet");
  EXPECT_EQ(device->serveOne(), command + "two");
  EXPECT_EQ(c.next(), "plain:one");
  EXPECT_EQ(c.next(), "plain:two");
  device.reset(); // gone before the router stops: it would not answer the close
  expectCleanExit(router);
}

// Sends a LinkRequest for device with fd passed along (none when fd < 0).
bool requestLink(Connection &io, uint32_t sequence, int16_t device, int fd) {
  Frame request;
  request.type = FrameType::LinkRequest;
  request.id = sequence;
  request.device = device;
  bool queued = fd >= 0 ? io.queue(request, ::dup(fd)) : io.queue(request);
  return queued && io.flushBlocking(10000);
}

TEST(RouterLinks, LinkRequestsThatBreakTheRulesCostOnlyTheirSender) {
  RouterFixture router(testDeviceIni(5));
  auto client = [&] {
    auto io = std::make_unique<Connection>(rawConnect(router.socket()));
    Frame hello;
    hello.type = FrameType::Hello;
    hello.flags = route::kRoleClient;
    Frame welcome;
    EXPECT_TRUE(io->send(hello) && io->flushBlocking(10000) && io->receiveFrame(welcome, 10000));
    return io;
  };

  // Without a descriptor the request is out of place: the connection goes.
  auto bare = client();
  ASSERT_TRUE(requestLink(*bare, 1, 5, -1));
  EXPECT_TRUE(closedByRouter(bare->fd()));

  // A descriptor that is no stream socket, or a negative device: refused with 3.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto refused = client();
  Frame answer;
  ASSERT_TRUE(requestLink(*refused, 2, 5, pipe[0]));
  ASSERT_TRUE(refused->receiveFrame(answer, 10000));
  EXPECT_EQ(answer.id, 2u);
  EXPECT_EQ(answer.status, QVL_ROUTE_BAD_ARGUMENT);
  ASSERT_TRUE(requestLink(*refused, 3, -1, pair[1]));
  ASSERT_TRUE(refused->receiveFrame(answer, 10000));
  EXPECT_EQ(answer.status, QVL_ROUTE_BAD_ARGUMENT);
  ::close(pipe[0]);
  ::close(pipe[1]);

  // A sound request: the device answers on the link, then drops it for garbage, and
  // nobody else notices.
  auto linked = client();
  ASSERT_TRUE(requestLink(*linked, 4, 5, pair[1]));
  ::close(pair[1]);
  ASSERT_TRUE(linked->receiveFrame(answer, 10000));
  EXPECT_EQ(answer.id, 4u);
  EXPECT_EQ(answer.status, 0);
  Connection link(pair[0]);
  Frame send;
  send.type = FrameType::Send;
  send.id = 5;
  send.device = 5;
  send.flags = QVL_FLAG_REPLY_WANTED;
  send.text = "over the link";
  ASSERT_TRUE(link.send(send) && link.flushBlocking(10000));
  ASSERT_TRUE(link.receiveFrame(answer, 10000));
  EXPECT_EQ(answer.type, FrameType::Reply);
  EXPECT_EQ(answer.id, 5u);
  EXPECT_EQ(answer.text, "echo:over the link");
  Frame wrong;
  wrong.type = FrameType::Hello; // a client sends nothing but Send on a link
  ASSERT_TRUE(link.send(wrong) && link.flushBlocking(10000));
  EXPECT_TRUE(closedByRouter(link.fd())) << "the device closes a link that sends garbage";
  EXPECT_EQ(ask(router.socket(), 5, "still here"), "echo:still here");
  expectCleanExit(router);
}

// A link whose request the router refuses is closed at once, maybe before the client
// has written to it: whatever was written or refused on it takes the router's code.
TEST(RouterLinks, EveryCommandForADeviceThatCannotStartGetsTheStartCode) {
  RouterFixture router("[Device6]\nProgram=/nonexistent/serqvl\n");
  // Back to back the commands are in the link before the router closes it; after a
  // pause the later ones meet a link that is closed and not yet answered for.
  for (int pauseMs : {0, 20}) {
    for (int round = 0; round < 20; ++round) {
      Client c(router.socket());
      ASSERT_EQ(c.rc, 0);
      c.send(6, "REPORT");
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      c.send(6, "REPORT");
      c.send(6, "REPORT");
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(c.next(), "<code 4>") << "pause " << pauseMs << ", round " << round << ", command " << i;
    }
  }
  expectCleanExit(router);
}

// A device may reply to a command that wanted none: the client still counts the command
// as ended (its count of commands waiting on the link never fills), and drops the reply.
TEST(RouterLinks, RepliesNobodyWantedStillEndTheirCommands) {
  RouterFixture router(testDeviceIni(5));
  Client c(router.socket());
  ASSERT_EQ(c.rc, 0);
  // Each round's answer comes after the ends of the commands before it: had those not
  // counted, the second round would find 256 commands waiting and be refused.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i)
      c.send(5, "ALWAYSREPLY", false);
    c.send(5, "round " + std::to_string(round));
    EXPECT_EQ(c.next(), "echo:round " + std::to_string(round));
  }
  expectCleanExit(router);
}

} // namespace
} // namespace qvl::test
