// The router at the edges of what it can hold: out of file descriptors. It keeps
// serving what it holds, lets new connections wait, fails what it cannot start with a
// router code, and recovers once descriptors are free.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/router_peers.h"
#include "tests/support/process.h"

namespace {

using namespace qvl::test;

int openDescriptors(pid_t pid) {
  int count = 0;
  if (DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent *e = ::readdir(d))
      count += e->d_name[0] != '.';
    ::closedir(d);
  }
  return count;
}

// Processor time the process has used, in clock ticks.
long processorTicks(pid_t pid) {
  std::string text = processStat(pid);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14)
      utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

bool setDescriptorLimit(pid_t pid, rlim_t limit) {
  rlimit l{limit, limit};
  rlimit old{};
  ::prlimit(pid, RLIMIT_NOFILE, nullptr, &old);
  l.rlim_max = old.rlim_max;
  return ::prlimit(pid, RLIMIT_NOFILE, &l, nullptr) == 0;
}

TEST(RouterLimits, OutOfDescriptorsItWaitsFailsCleanlyAndRecovers) {
  RouterFixture router(testDeviceIni(5) + "[Device3]\n");
  pid_t pid = router.process().pid();
  rlimit normal{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
  // A client and device 5 hold their connections; after this round trip every
  // connection closed earlier has been dropped, so the count is exact.
  Client held(router.socket());
  ASSERT_EQ(held.rc, 0);
  held.send(5, "up");
  ASSERT_EQ(held.next(), "echo:up");
  ASSERT_TRUE(setDescriptorLimit(pid, static_cast<rlim_t>(openDescriptors(pid))));

  // More connections than the router can take: they wait in the backlog.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<RawClient>(router.socket()));
    ASSERT_TRUE(waiting.back()->connected());
    qvl::route::Frame hello;
    hello.type = qvl::route::FrameType::Hello;
    hello.flags = qvl::route::kRoleClient;
    ASSERT_TRUE(waiting.back()->write(hello));
  }

  // Meanwhile the router does not spin: over a second of waiting clients it uses a
  // small part of a second of processor time (it once used all of it).
  long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  long before = processorTicks(pid);
  ::poll(nullptr, 0, 1000);
  long used = processorTicks(pid) - before;
  EXPECT_LT(used, ticksPerSecond / 5) << "the router spun on a listener it cannot serve";

  // What it holds still works; a device it would have to start fails with a code, as
  // QVL.INI cannot be read.
  held.send(5, "still served");
  EXPECT_EQ(held.next(), "echo:still served");
  held.send(3, "DOPTIONS");
  EXPECT_EQ(held.next(), "<code 4>");
  EXPECT_TRUE(router.process().running());
  EXPECT_NE(router.log().find("cannot read"), std::string::npos) << router.log();

  // A descriptor frees: the first waiting connection is taken and welcomed.
  CloseQVLInterface(held.handle);
  held.rc = -1;
  qvl::route::Frame welcome;
  ASSERT_TRUE(waiting.front()->receive(welcome));
  EXPECT_EQ(welcome.type, qvl::route::FrameType::Welcome);

  // Descriptors to spare again: every waiting connection is served, device 3 starts.
  ASSERT_TRUE(setDescriptorLimit(pid, normal.rlim_cur));
  for (size_t i = 1; i < waiting.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waiting[i]->receive(welcome));
    EXPECT_EQ(welcome.type, qvl::route::FrameType::Welcome);
  }
  EXPECT_EQ(ask(router.socket(), 3, "DOPTIONS"), "E=0 A=0 D=0");
  waiting.clear();
  expectCleanExit(router);
}

// Behind a device that has stopped, one client may queue 256 commands and all clients
// together 1024; the excess fails with QVL_ROUTE_QUEUE_FULL, and nothing queued is lost.
// Routed, the router refuses at once; on links the client refuses its own excess at
// once and the device refuses the rest as it takes them.
TEST(RouterLimits, QueuesBehindAStoppedDeviceAreBounded) {
  RouterFixture router(testDeviceIni(5));
  ASSERT_EQ(ask(router.socket(), 5, "up"), "echo:up");
  std::vector<pid_t> devices = router.devices();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(::kill(devices[0], SIGSTOP), 0);

  // One client: a0 goes to the device, a1..a256 wait, a257 is one too many.
  std::vector<std::unique_ptr<Client>> clients;
  auto client = [&] {
    clients.push_back(std::make_unique<Client>(router.socket()));
    EXPECT_EQ(clients.back()->rc, 0);
    return clients.back().get();
  };
  Client *a = client();
  for (int i = 0; i <= 257; ++i)
    a->send(5, "a" + std::to_string(i));
  EXPECT_EQ(a->next(), "<code " + std::to_string(QVL_ROUTE_QUEUE_FULL) + ">");

  // Three more clients fill the device's queue to 1024; then even a newcomer's first
  // command is refused. Routed, the router refuses it at once and every other command is
  // answered in order. On links the device refuses what goes past its bound as it takes
  // the commands, which depends on how much each socket held when it did: every command
  // is answered once, the echoes of each client in its order.
  for (int c = 0; c < 3; ++c) {
    Client *other = client();
    for (int i = 0; i < 256; ++i)
      other->send(5, std::to_string(c) + "-" + std::to_string(i));
  }
  Client *late = client();
  late->send(5, "late");
  if (!linksInUse()) {
    EXPECT_EQ(late->next(), "<code " + std::to_string(QVL_ROUTE_QUEUE_FULL) + ">");
  }

  ASSERT_EQ(::kill(devices[0], SIGCONT), 0);
  for (int i = 0; i <= 256; ++i)
    ASSERT_EQ(a->next(), "echo:a" + std::to_string(i));
  size_t refused = 0;
  for (int c = 0; c < 3; ++c) {
    int expected = 0;
    for (int i = 0; i < 256; ++i) {
      std::string reply = clients[static_cast<size_t>(c + 1)]->next();
      if (linksInUse() && reply == "<code " + std::to_string(QVL_ROUTE_QUEUE_FULL) + ">") {
        ++refused;
        continue;
      }
      ASSERT_EQ(reply.rfind("echo:" + std::to_string(c) + "-", 0), 0u) << reply;
      int number = std::stoi(reply.substr(reply.find('-') + 1));
      ASSERT_GE(number, expected) << "out of order: " << reply;
      expected = number + 1;
    }
  }
  if (linksInUse()) {
    std::string reply = late->next();
    EXPECT_TRUE(reply == "echo:late" || reply == "<code " + std::to_string(QVL_ROUTE_QUEUE_FULL) + ">") << reply;
  } else {
    EXPECT_EQ(refused, 0u);
  }
  late->send(5, "now");
  EXPECT_EQ(late->next(), "echo:now");
  if (!linksInUse() || refused > 0) {
    EXPECT_NE(router.log().find("queue full"), std::string::npos);
  }
  clients.clear();
  expectCleanExit(router);
}

} // namespace
