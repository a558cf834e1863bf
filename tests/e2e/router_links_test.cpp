// Links the router brokers between a client and a device: a device that takes none,
// link requests that break the rules, a link that sends garbage or another device's
// commands, clients served in turn on one device.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvl/qvlroute.h"
#include "router/connection.h"
#include "router/device_link.h"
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

// A client of the library that writes long commands far ahead of reading, with the
// device's socket to it full: the device waits for it to read, the library reads when
// its link's bound is reached, and every command gets its answer, in order.
TEST(RouterLinks, AClientFarAheadOfItsRepliesGetsThemAll) {
  if (!linksInUse())
    GTEST_SKIP() << "commands are routed";
  RouterFixture router(testDeviceIni(5));
  Client c(router.socket());
  ASSERT_EQ(c.rc, 0);
  const std::string padding(3000, 'p');
  constexpr int kCommands = 600;
  for (int i = 0; i < kCommands; ++i)
    c.send(5, std::to_string(i) + " " + padding);
  int refused = 0;
  int last = -1;
  for (int i = 0; i < kCommands; ++i) {
    std::string reply = c.next();
    if (reply == "<code " + std::to_string(QVL_ROUTE_QUEUE_FULL) + ">") {
      ++refused;
      continue;
    }
    ASSERT_EQ(reply.rfind("echo:", 0), 0u) << "reply " << i << ": " << reply.substr(0, 40);
    int n = std::stoi(reply.substr(5));
    EXPECT_GT(n, last) << "replies out of order";
    last = n;
  }
  EXPECT_LT(refused, kCommands);
  expectCleanExit(router);
}

Frame sendFrame(uint32_t sequence, int16_t device, const std::string &line) {
  Frame send;
  send.type = FrameType::Send;
  send.id = sequence;
  send.device = device;
  send.flags = QVL_FLAG_REPLY_WANTED;
  send.text = line;
  return send;
}

// Another device's command on a link is out of place, whether the device or the router
// reads the link: the link is closed after answering what came before, and the command
// runs nowhere.
TEST(RouterLinks, ALinkCarriesItsOwnDevicesCommandsOnly) {
  struct Case {
    const char *name;
    bool plain; // device 9 takes no links: the router reads the link
  };
  for (const Case &c : {Case{"device reads the link", false}, Case{"router reads the link", true}}) {
    SCOPED_TRACE(c.name);
    RouterFixture router(testDeviceIni(5) + "[Device6]\nProgram=" + buildPath("bin/test_device") + "\n");
    std::unique_ptr<PlainDevice> plain;
    if (c.plain) {
      plain = std::make_unique<PlainDevice>(router.socket(), 9);
      ASSERT_TRUE(plain->registered());
    }
    const int16_t mine = c.plain ? 9 : 5;
    RawClient client(router.socket());
    ASSERT_TRUE(client.hello());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_TRUE(client.requestLink(1, mine, pair[1]));
    ::close(pair[1]);
    Frame answer;
    ASSERT_TRUE(client.receive(answer));
    ASSERT_EQ(answer.status, 0);
    Connection link(pair[0]);
    ASSERT_TRUE(link.send(sendFrame(2, mine, "mine")) && link.flushBlocking(10000));
    if (plain) {
      EXPECT_EQ(plain->serveOne(), std::to_string(static_cast<int>(FrameType::Command)) + ":mine");
    }
    ASSERT_TRUE(link.receiveFrame(answer, 10000));
    EXPECT_EQ(answer.id, 2u);
    EXPECT_EQ(answer.text, c.plain ? "plain:mine" : "echo:mine");
    ASSERT_TRUE(link.send(sendFrame(3, 6, "not yours")) && link.flushBlocking(10000));
    EXPECT_TRUE(closedByRouter(link.fd())) << "a command for device 6 was answered on device " << mine << "'s link";
    EXPECT_EQ(ask(router.socket(), mine == 5 ? 5 : 6, "still here"), "echo:still here");
    plain.reset();
    expectCleanExit(router);
  }
}

// A device the test runs itself, one command when the test says: it answers
// "<line>#<n>", n the commands it ran before, and a command "big..." with the longest
// reply there is.
class SteppedDevice {
public:
  SteppedDevice(const std::string &socket, int16_t number) : rc_(device_.open(socket, number)) {}
  ~SteppedDevice() { device_.close(); }
  bool registered() const { return rc_ == 0; }
  // Runs the command the device hands out now: its line, or "" when it has none.
  std::string runNow() {
    uint16_t flags = 0;
    uint32_t token = 0;
    if (device_.next(flags, token) != 0)
      return "";
    char line[QVL_ROUTE_MAX_TEXT + 1] = "";
    device_.command(token, line, sizeof line);
    std::string text = line;
    std::string reply = text.rfind("big", 0) == 0 ? std::string(route::kMaxText, 'b') : text + "#" + std::to_string(ran_);
    ++ran_;
    if (flags & QVL_FLAG_REPLY_WANTED)
      device_.reply(token, reply.c_str());
    device_.ack(token);
    return text;
  }
  // Waits until the device has something to take, or timeoutMs passes.
  void await(int timeoutMs) {
    pollfd p{device_.fd(), POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
  }
  int fd() const { return device_.fd(); }

private:
  route::DeviceLink device_;
  int16_t rc_;
  size_t ran_ = 0;
};

// A raw client with a link to a stepped device: the link is its own end of the socket
// pair, once the router has confirmed it (which takes the device's turn). The device's
// end holds little, so that a client that reads nothing fills it soon whatever this
// machine's defaults.
struct LinkedClient {
  LinkedClient(const std::string &socket, SteppedDevice &device, int16_t number) : router(socket) {
    int pair[2];
    if (!router.hello() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return;
    int bytes = 32 * 1024;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    bool requested = router.requestLink(1, number, pair[1]);
    ::close(pair[1]);
    link = std::make_unique<Connection>(pair[0]);
    Frame answer;
    for (int i = 0; requested && i < 300; ++i) {
      device.await(100);
      EXPECT_EQ(device.runNow(), "") << "no command before the link";
      if (router.receive(answer, 100)) {
        linked = answer.type == FrameType::Reply && answer.status == 0;
        break;
      }
    }
  }
  bool send(uint32_t sequence, int16_t device, const std::string &line) {
    return link->send(sendFrame(sequence, device, line)) && link->flushBlocking(10000);
  }
  RawClient router;
  std::unique_ptr<Connection> link;
  bool linked = false;
};

// One client floods its link in batches and reads nothing; another asks one thing at a
// time. The device serves the links in turn: each polite command runs after at most one
// turn of the flood, and the flood still runs whole, in its order.
TEST(RouterLinks, AFloodingClientDelaysAnotherByOneTurnAtMost) {
  RouterFixture router("");
  SteppedDevice device(router.socket(), 7);
  ASSERT_TRUE(device.registered());
  LinkedClient flood(router.socket(), device, 7);
  LinkedClient polite(router.socket(), device, 7);
  ASSERT_TRUE(flood.linked && polite.linked);

  uint32_t sent = 0;
  size_t ran = 0; // of the flood, in the order run
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 50; ++i, ++sent)
      ASSERT_TRUE(flood.send(sent + 10, 7, "flood " + std::to_string(sent)));
    ASSERT_TRUE(polite.send(static_cast<uint32_t>(round) + 10, 7, "polite"));
    size_t before = 0;
    for (std::string line; (line = device.runNow()) != "polite";) {
      ASSERT_EQ(line, "flood " + std::to_string(ran)) << "the device ran out of order or ran dry";
      ++ran;
      ++before;
    }
    EXPECT_LE(before, route::kCommandsPerTurn) << "flood commands run before the polite one";
    Frame reply;
    ASSERT_TRUE(polite.link->receiveFrame(reply, 10000));
    EXPECT_EQ(reply.id, static_cast<uint32_t>(round) + 10);
    EXPECT_EQ(reply.text.rfind("polite#", 0), 0u) << reply.text;
  }
  EXPECT_LT(ran, sent) << "the polite client was served while the flood went on";
  // The flooder reads at last: the rest of the flood runs, and every reply comes, in order.
  for (uint32_t got = 0; got < sent;) {
    for (std::string line; (line = device.runNow()) != ""; ++ran)
      ASSERT_EQ(line, "flood " + std::to_string(ran));
    Frame reply;
    ASSERT_TRUE(flood.link->receiveFrame(reply, 10000));
    ASSERT_EQ(reply.id, got + 10);
    ASSERT_EQ(reply.text.rfind("flood " + std::to_string(got) + "#", 0), 0u) << reply.text;
    ++got;
  }
  EXPECT_EQ(ran, sent);
}

// A client that does not read its answers holds up only its own link: once its socket is
// full the device serves it no more (and reads from it no more than its bound) until the
// client reads, and meanwhile serves others at once. Nothing is lost on the way.
TEST(RouterLinks, AClientThatReadsNothingHoldsUpOnlyItsOwnLink) {
  RouterFixture router("");
  SteppedDevice device(router.socket(), 7);
  ASSERT_TRUE(device.registered());
  LinkedClient reader(router.socket(), device, 7);
  LinkedClient polite(router.socket(), device, 7);
  ASSERT_TRUE(reader.linked && polite.linked);

  constexpr uint32_t kFirst = 200;
  for (uint32_t i = 0; i < kFirst; ++i)
    ASSERT_TRUE(reader.send(i + 10, 7, "big " + std::to_string(i)));
  size_t ran = 0;
  for (std::string line; (line = device.runNow()) != ""; ++ran)
    ASSERT_EQ(line, "big " + std::to_string(ran));
  EXPECT_GT(ran, 0u);
  EXPECT_LT(ran, kFirst) << "the device went on serving a link whose client reads nothing";

  ASSERT_TRUE(polite.send(10, 7, "polite"));
  EXPECT_EQ(device.runNow(), "polite");
  Frame reply;
  ASSERT_TRUE(polite.link->receiveFrame(reply, 10000));
  EXPECT_EQ(reply.text.rfind("polite#", 0), 0u) << reply.text;

  // The client goes on sending without reading: the device takes no more than its bound
  // from the link, so the client's own socket fills and the rest waits with the client.
  const std::string big(route::kMaxText - 10, 'x');
  uint32_t sent = kFirst;
  for (; sent < kFirst + 600; ++sent)
    ASSERT_TRUE(reader.link->queue(sendFrame(sent + 10, 7, "big " + std::to_string(sent) + " " + big)));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(reader.link->flush());
    EXPECT_TRUE(device.runNow().empty()) << "the device served a link whose client reads nothing";
  }
  EXPECT_TRUE(reader.link->pendingOutput()) << "the device read all of a link whose client reads nothing";

  // Once the client reads, every command gets exactly one answer: replies in the order
  // sent, refusals for the bound as the device took the commands.
  std::vector<int> answers(sent, 0);
  uint32_t nextReply = 0;
  size_t answered = 0;
  for (int idle = 0; answered < sent && idle < 300;) {
    reader.link->flush();
    bool progress = false;
    for (std::string line; (line = device.runNow()) != ""; progress = true)
      ;
    Frame answer;
    reader.link->receive();
    while (reader.link->next(answer) == route::Decode::Frame) {
      progress = true;
      ASSERT_GE(answer.id, 10u);
      uint32_t i = answer.id - 10;
      ASSERT_LT(i, sent);
      ASSERT_EQ(answers[i]++, 0) << "command " << i << " answered twice";
      ++answered;
      if (answer.status == QVL_ROUTE_QUEUE_FULL)
        continue;
      ASSERT_EQ(answer.status, 0);
      EXPECT_GE(i, nextReply) << "replies out of order";
      nextReply = i + 1;
      EXPECT_EQ(answer.text, std::string(route::kMaxText, 'b'));
    }
    if (!progress) {
      ++idle;
      pollfd p[2] = {{reader.link->fd(), POLLIN, 0}, {device.fd(), POLLIN, 0}};
      ::poll(p, 2, 100);
    } else {
      idle = 0;
    }
  }
  EXPECT_EQ(answered, sent);
  for (uint32_t i = 0; i < kFirst; ++i)
    EXPECT_EQ(answers[i], 1) << "command " << i;
}

} // namespace
} // namespace qvl::test
