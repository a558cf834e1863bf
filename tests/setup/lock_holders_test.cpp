// Lock holders: a holder is alive only while its own process runs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "setup/lock_holders.h"

namespace {

using namespace qvl::setup;

// A child that reports itself as a holder, then waits until told to end.
struct Child {
  Child() {
    EXPECT_EQ(::pipe(report), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid = ::fork();
    if (pid == 0) {
      LockHolder me = currentProcess();
      (void)::write(report[1], &me, sizeof me);
      char byte;
      (void)::read(release[0], &byte, 1);
      ::_exit(0);
    }
    EXPECT_EQ(::read(report[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
  }
  // Ends the child; collected or left as an ended process its parent has not collected.
  void end(bool collect) {
    (void)::write(release[1], "x", 1);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, collect ? WEXITED : WEXITED | WNOWAIT);
  }
  ~Child() {
    ::waitpid(pid, nullptr, WNOHANG);
    for (int fd : {report[0], report[1], release[0], release[1]})
      ::close(fd);
  }
  int report[2], release[2];
  pid_t pid;
  LockHolder holder{};
};

TEST(LockHolders, AliveOnlyWhileTheHoldersOwnProcessRuns) {
  LockHolder self = currentProcess();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_NE(self.started, 0u);
  Child running, ended, collected;
  ended.end(false);
  collected.end(true);
  struct {
    const char *what;
    LockHolder holder;
    bool alive;
  } cases[] = {
      {"this process", self, true},
      {"a running process", running.holder, true},
      {"a later process given the holder's id", {self.pid, self.started + 1}, false},
      {"a process that ended, not yet collected", ended.holder, false},
      {"a process that ended and was collected", collected.holder, false},
      {"no holder", {0, 0}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(holderAlive(c.holder), c.alive) << c.what;
  running.end(true);
  EXPECT_FALSE(holderAlive(running.holder));
}

} // namespace
