// The router with real processes: device programs started on demand, clients and
// devices that misbehave, and what everyone else sees meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "qvl/qvlroute.h"
#include "router/connection.h"
#include "router/protocol.h"
#include "tests/e2e/router_peers.h"
#include "tests/support/process.h"

namespace {

using qvl::test::ask;
using qvl::test::buildPath;
using qvl::test::Client;
using qvl::test::closedByRouter;
using qvl::test::expectCleanExit;
using qvl::test::rawConnect;
using qvl::test::RawClient;
using qvl::test::RouterFixture;
using qvl::test::testDeviceIni;

// Each ask opens its own connection, so the E=1 set by the first ask showing up in the DOPTIONS
// reply means both were served by one device process, started by the first command and kept
// running.
TEST(Router, StartsTheDeviceProgramOnDemand) {
  // Module0 is left empty and there is no Program line, so the router starts its default device
  // program for Device3. The other serqvl tests use a section like this.
  RouterFixture router("[Device3]\nModule0=\n");
  EXPECT_EQ(ask(router.socket(), 3, "COPTIONS E=1"), "COP E=1");
  EXPECT_EQ(ask(router.socket(), 3, "DOPTIONS"), "DOP E=1 A=0 D=0"); // the same device process
  expectCleanExit(router);
}

// The two clients' commands reach device 5 interleaved as A1, B1, A2, B2. Each client must still
// get only its own replies, in its own sending order.
TEST(Router, RepliesGoToTheClientThatAskedInOrder) {
  RouterFixture router(testDeviceIni(5));
  Client a(router.socket()), b(router.socket());
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  a.send(5, "A1");
  b.send(5, "B1");
  a.send(5, "A2");
  b.send(5, "B2");
  // Reading all of a's replies before any of b's works because b's replies wait on b's own
  // connection until it asks for them.
  EXPECT_EQ(a.next(), "echo:A1");
  EXPECT_EQ(a.next(), "echo:A2");
  EXPECT_EQ(b.next(), "echo:B1");
  EXPECT_EQ(b.next(), "echo:B2");
  expectCleanExit(router);
}

TEST(Router, ACommandWithoutReplyWantedStillRuns) {
  RouterFixture router("[Device3]\n");
  {
    Client c(router.socket());
    // With reply set to false, nothing will be sent back. The Client is destroyed at the closing
    // brace, which closes the interface before the device could have answered.
    c.send(3, "COPTIONS E=1", false);
  } // the client leaves at once; its command must still run
  // E=1 appearing in the DOPTIONS reply is the only evidence that the earlier command ran after
  // its client had gone.
  EXPECT_EQ(ask(router.socket(), 3, "DOPTIONS"), "DOP E=1 A=0 D=0");
  expectCleanExit(router);
}

TEST(Router, AClientThatLeavesMidCommandCostsNobodyElse) {
  RouterFixture router(testDeviceIni(5));
  {
    Client gone(router.socket());
    // The client closes while the device is still busy with SLOW and has one more command queued
    // behind it. Neither of these has a client left to answer.
    gone.send(5, "SLOW 200");
    gone.send(5, "queued after the slow one");
  }
  Client c(router.socket());
  c.send(5, "still served");
  // This answer comes only after the gone client's two commands have been handled, so the router
  // must have finished or dropped them instead of stalling device 5.
  EXPECT_EQ(c.next(), "echo:still served");
  expectCleanExit(router);
}

TEST(Router, ADeviceThatCrashesFailsItsCommandsAndIsStartedAgain) {
  RouterFixture router(testDeviceIni(5) + "[Device4]\n");
  Client c(router.socket());
  c.send(5, "CRASH");
  c.send(5, "queued behind the crash");
  c.send(4, "DOPTIONS");
  // Replies from two devices can arrive in either order, so all three are collected before any is
  // checked.
  std::vector<std::string> replies{c.next(), c.next(), c.next()};
  // Device 4 answers whenever it is ready; device 5's two commands fail, in order.
  std::vector<std::string> fromFive;
  // The reply "E=0 A=0 D=0" is device 4's answer to DOPTIONS. Whatever is left must be device 5's,
  // and the comparison below also checks that those two keep their sending order.
  for (const std::string &r : replies)
    if (r != "E=0 A=0 D=0")
      fromFive.push_back(r);
  EXPECT_EQ(fromFive, (std::vector<std::string>{"<code 5>", "<code 5>"}));
  // The crashed device 5 is not marked dead for good: the next command to it starts a fresh
  // process, which answers normally.
  c.send(5, "after the restart");
  EXPECT_EQ(c.next(), "echo:after the restart");
  expectCleanExit(router);
}

TEST(Router, ADeviceThatLeavesWithoutAnAckFailsTheCommand) {
  RouterFixture router(testDeviceIni(5));
  // The test device leaves before acking, so the command fails with code 5. NOREPLY gives code 11,
  // the library's form of QVL_ROUTE_NO_REPLY shown in the outcome table further down.
  EXPECT_EQ(ask(router.socket(), 5, "EXIT"), "<code 5>");
  EXPECT_EQ(ask(router.socket(), 5, "NOREPLY"), "<code 11>");
  // After both failures, device 5 is started again and serves a plain line.
  EXPECT_EQ(ask(router.socket(), 5, "fine"), "echo:fine");
  expectCleanExit(router);
}

TEST(Router, DeviceProgramsThatCannotStartOrNeverRegister) {
  {
    RouterFixture router("[Device6]\nProgram=/nonexistent/serqvl\n");
    // The Program path does not exist, so the start fails and the client gets code 4, the library
    // form of QVL_ROUTE_DEVICE_START.
    EXPECT_EQ(ask(router.socket(), 6, "DOPTIONS"), "<code 4>");
    expectCleanExit(router);
  }
  {
    qvl::test::ScratchDir dir;
    ::setenv("TEST_DEVICE_MODE", "silent", 1);
    // In silent mode the device never registers. The router gives up after the start timeout
    // passed here, so the command fails with the same code 4 as a program that cannot start.
    RouterFixture router(testDeviceIni(5), {"--start-timeout", "300"});
    ::unsetenv("TEST_DEVICE_MODE");
    EXPECT_EQ(ask(router.socket(), 5, "anything"), "<code 4>");
    expectCleanExit(router);
  }
}

TEST(Router, GarbageAndOversizedFramesCloseOnlyTheirConnection) {
  RouterFixture router("[Device3]\n");
  Client bystander(router.socket());
  // This command is sent before the three bad connections. Getting its reply at the end shows that
  // closing those connections left this one alone.
  bystander.send(3, "SLOW"); // an unknown command to serqvl: any reply will do

  int junk = rawConnect(router.socket());
  ASSERT_GE(junk, 0);
  const char garbage[] = "\x11\x00\x00\x00\xEE garbage that is no frame";
  // The bytes do not form a valid frame. sizeof also sends the terminating NUL.
  ASSERT_GT(::send(junk, garbage, sizeof garbage, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(closedByRouter(junk));
  ::close(junk);

  int big = rawConnect(router.socket());
  ASSERT_GE(big, 0);
  const unsigned char header[] = {0x00, 0x00, 0x10, 0x00, 0x03}; // 1 MiB body announced
  // Only the header is sent, never the body. The router must therefore close the connection on the
  // announced length alone, without waiting for the body.
  ASSERT_GT(::send(big, header, sizeof header, MSG_NOSIGNAL), 0);
  EXPECT_TRUE(closedByRouter(big));
  ::close(big);

  int early = rawConnect(router.socket()); // a Send before any Hello
  qvl::route::Frame send;
  send.type = qvl::route::FrameType::Send;
  send.device = 3;
  send.text = "DOPTIONS";
  std::string bytes;
  // This is a correctly encoded Send frame. It is refused only because the connection never sent a
  // Hello.
  qvl::route::encode(send, bytes);
  ASSERT_GT(::send(early, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
  EXPECT_TRUE(closedByRouter(early));
  ::close(early);

  // serqvl has no SLOW command, so its reply names it as unrecognised.
  EXPECT_EQ(bystander.next(), "Unrecognised command SLOW");
  EXPECT_EQ(ask(router.socket(), 3, "DOPTIONS"), "E=0 A=0 D=0");
  expectCleanExit(router);
}

TEST(Router, RefusesClientsOfAnotherUser) {
  if (::getuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  RouterFixture router("[Device3]\n");
  // Even with the socket opened up by mistake, a stranger is turned away.
  ::chmod(router.dir().path().c_str(), 0755);
  ::chmod(router.socket().c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    // The child drops to gid then uid 65534. Exit codes 3, 4 and 5 tell apart the three ways the
    // child can fail; exit 0 means the router closed the connection.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(3);
    int fd = rawConnect(router.socket());
    if (fd < 0)
      ::_exit(4);
    qvl::route::Frame hello;
    hello.flags = qvl::route::kRoleClient;
    std::string bytes;
    qvl::route::encode(hello, bytes);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::_exit(closedByRouter(fd) ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The router must both log the refusal and stay up for its own user, as the following ask
  // checks.
  EXPECT_NE(router.log().find("refused a connection from user 65534"), std::string::npos);
  EXPECT_EQ(ask(router.socket(), 3, "DOPTIONS"), "E=0 A=0 D=0");
  expectCleanExit(router);
}

TEST(Router, StoppingClosesEveryDevice) {
  RouterFixture router("[Device3]\n[Device4]\n");
  ASSERT_EQ(ask(router.socket(), 3, "DOPTIONS"), "E=0 A=0 D=0");
  ASSERT_EQ(ask(router.socket(), 4, "DOPTIONS"), "E=0 A=0 D=0");
  // This /proc file lists the direct children of the router's main thread. After the two asks, it
  // should hold the two device processes.
  std::ifstream children("/proc/" + std::to_string(router.process().pid()) + "/task/" +
                         std::to_string(router.process().pid()) + "/children");
  std::vector<pid_t> devices;
  for (pid_t pid; children >> pid;)
    devices.push_back(pid);
  EXPECT_EQ(devices.size(), 2u);
  expectCleanExit(router);
  for (pid_t pid : devices)
    EXPECT_NE(::kill(pid, 0), 0) << "device process " << pid << " outlived the router";
}

// serqvl sends each reply with its outcome: exactly what REPORT answers right after.
TEST(RouterOutcome, SerqvlRepliesCarryWhatReportAnswers) {
  RouterFixture router("[Device3]\n");
  Client c(router.socket());
  ASSERT_EQ(c.rc, 0);
  struct Case {
    const char *line;
    const char *reply;
    int outcome;
  };
  // These are the replies and outcomes serqvl gives, in this order. Earlier cases change the
  // device's options, so the cases cannot be reordered.
  const Case cases[] = {
      {"DOPTIONS", "E=0 A=0 D=0", 0},
      {"BOGUS", "Unrecognised command BOGUS", 100},
      {"COPTIONS X=1", " ", 345},
      {"READ 99", "READ failed", 311},
      {"COPTIONS A=1", " ", 0},
      {"BOGUS", "ERROR 100", 100}, // the error reply and its outcome agree
      {"COPTIONS A=0 E=1", "COP A=0 E=1", 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    c.send(3, k.line);
    // The reply comes back as "<text>|<outcome>", so both the text and the outcome are checked in
    // one comparison.
    EXPECT_EQ(c.nextWithOutcome(), std::string(k.reply) + "|" + std::to_string(k.outcome));
    // The plain call reads the same as before and REPORT confirms the outcome.
    c.send(3, "REPORT");
    // The last case turns E=1 on. After that, serqvl puts a prefix before its replies, as "COP"
    // and "DOP" show in the first test, so REPORT's answer starts with "REP 0 ".
    std::string echo = std::string(::strncmp(k.line, "COPTIONS A=0 E=1", 16) == 0 ? "REP 0 " : "");
    EXPECT_EQ(c.next(), echo + std::to_string(k.outcome));
  }
  expectCleanExit(router);
}

// The outcome on the wire: the router copies the device's reply flags into the Reply,
// and its own answers carry none. Seen raw and through the library.
TEST(RouterOutcome, TravelsUnchangedFromDeviceToClient) {
  RouterFixture router(testDeviceIni(5) + "[Device6]\nProgram=/nonexistent/serqvl\n");
  struct Case {
    int device;
    const char *line;
    int16_t status;
    uint16_t wireFlags;
    const char *library; // what GetQVLReplyOutcome gives: "<text>|<outcome>"
  };
  // Going by these rows, the top bit of the wire flags marks that an outcome is present and the
  // low 15 bits carry it. For example, 32767 is 0x7FFF and 0x8000|0x7FFF = 0xFFFF. With no flag,
  // the library reports -1.
  const Case cases[] = {
      {5, "OUTCOME 0", 0, 0x8000, "outcome:0|0"},
      {5, "OUTCOME 345", 0, 0x8000 | 345, "outcome:345|345"},
      {5, "OUTCOME 32767", 0, 0xFFFF, "outcome:32767|32767"},
      {5, "OUTCOME -1", 0, 0, "outcome:-1|-1"},      // a negative outcome is not sent
      {5, "plain", 0, 0, "echo:plain|-1"},           // a device that sends no outcome
      {5, "NOREPLY", QVL_ROUTE_NO_REPLY, 0, "<code 11>|-1"},
      {6, "DOPTIONS", QVL_ROUTE_DEVICE_START, 0, "<code 4>|-1"},
  };
  // The raw client shows the Reply frame as it is on the wire. The library client c then sends the
  // same line, to check what GetQVLReplyOutcome makes of that frame.
  RawClient raw(router.socket());
  ASSERT_TRUE(raw.hello());
  Client c(router.socket());
  ASSERT_EQ(c.rc, 0);
  uint32_t sequence = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    uint32_t id = sequence++;
    qvl::route::Frame frame;
    ASSERT_TRUE(raw.send(id, k.device, k.line) && raw.receive(frame));
    EXPECT_EQ(frame.type, qvl::route::FrameType::Reply);
    // The Reply carries the id of the Send it answers. Ids start at 1 and go up by one per case.
    EXPECT_EQ(frame.id, id);
    EXPECT_EQ(frame.status, k.status);
    EXPECT_EQ(frame.flags, k.wireFlags);
    c.send(k.device, k.line);
    EXPECT_EQ(c.nextWithOutcome(), k.library);
  }
  int16_t from = 0;
  char text[8];
  // All replies have already been read, yet a null outcome pointer still gives
  // QVL_ROUTE_BAD_ARGUMENT.
  EXPECT_EQ(GetQVLReplyOutcome(c.handle, &from, text, sizeof text, nullptr), QVL_ROUTE_BAD_ARGUMENT);
  expectCleanExit(router);
}

TEST(Router, ConfigurationPathReachesBothSides) {
  RouterFixture router("[Device3]\n");
  ::unsetenv("QVL_INI");
  char path[260];
  // QVL_INI was just removed, so the path reported must be the QVL.INI in the fixture's directory,
  // where the router runs.
  ASSERT_EQ(GetQVLINIPath(path, sizeof path), 0);
  EXPECT_EQ(std::string(path), router.dir().file("QVL.INI"));
  expectCleanExit(router);
}

} // namespace
