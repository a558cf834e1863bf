// The router at the edges of what it can hold: out of file descriptors. It keeps
// serving what it holds, lets new connections wait, fails what it cannot start with a
// router code, and recovers once descriptors are free.
#include <gtest/gtest.h>

#include <dirent.h>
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
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  ASSERT_EQ(ask(router.socket(), 5, "up"), "echo:up"); // device 5 holds its connection

  // Room for exactly one more client, which takes it.
  ASSERT_TRUE(setDescriptorLimit(pid, static_cast<rlim_t>(openDescriptors(pid) + 1)));
  Client held(router.socket());
  ASSERT_EQ(held.rc, 0);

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

} // namespace
