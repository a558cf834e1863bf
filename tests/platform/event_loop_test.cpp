// The event loop and its timer: handlers run for what is ready and only for that, a
// handler may change the watches under the loop's feet, and a stopped timer wakes
// nobody.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace qvl {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0)
        ::close(f);
  }
  void put() { EXPECT_EQ(::write(fd[1], "x", 1), 1); }
  void closeWriter() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  int fd[2];
};

TEST(EventLoop, RunsTheHandlersOfWhatIsReadyWithItsEvents) {
  EventLoop loop;
  Pipe a, b, c;
  std::vector<std::string> ran;
  loop.watch(a.fd[0], POLLIN, [&](short e) { ran.push_back("a" + std::to_string(e)); });
  loop.watch(b.fd[0], POLLIN, [&](short e) { ran.push_back("b" + std::to_string(e)); });
  loop.watch(c.fd[1], POLLOUT, [&](short e) { ran.push_back("c" + std::to_string(e)); });
  a.put();
  EXPECT_EQ(loop.runOnce(-1), 2);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"a" + std::to_string(POLLIN), "c" + std::to_string(POLLOUT)}));

  // Level-triggered: what is not read stays ready; a closed writer reads as hang-up.
  ran.clear();
  loop.unwatch(c.fd[1]);
  b.closeWriter();
  EXPECT_EQ(loop.runOnce(0), 2);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"a" + std::to_string(POLLIN), "b" + std::to_string(POLLHUP)}));
  EXPECT_TRUE(loop.watching(a.fd[0]));
  EXPECT_FALSE(loop.watching(c.fd[1]));
}

TEST(EventLoop, ServesWhatIsReadyInTheOrderItWasWatched) {
  EventLoop loop;
  Pipe p[4];
  std::string order;
  for (int i : {2, 0, 3, 1})
    loop.watch(p[i].fd[0], POLLIN, [&order, i](short) { order += std::to_string(i); });
  for (int i : {1, 3, 0, 2})
    p[i].put();
  EXPECT_EQ(loop.runOnce(-1), 4);
  EXPECT_EQ(order, "2031");
}

TEST(EventLoop, AHandlerMayChangeTheWatches) {
  EventLoop loop;
  Pipe a, b;
  a.put();
  b.put();
  int runs = 0;
  // Whichever runs first unwatches the other: only one runs in this iteration.
  loop.watch(a.fd[0], POLLIN, [&](short) { ++runs, loop.unwatch(b.fd[0]); });
  loop.watch(b.fd[0], POLLIN, [&](short) { ++runs, loop.unwatch(a.fd[0]); });
  EXPECT_EQ(loop.runOnce(-1), 1);
  EXPECT_EQ(runs, 1);

  // A handler that replaces its own watch: the new handler and events hold from the next
  // iteration on.
  Pipe c;
  c.put();
  std::string seen;
  loop.watch(c.fd[0], POLLIN, [&](short) {
    seen += "first ";
    loop.watch(c.fd[0], POLLIN | POLLOUT, [&](short) { seen += "second "; });
  });
  loop.unwatch(a.fd[0]);
  loop.unwatch(b.fd[0]);
  EXPECT_EQ(loop.runOnce(-1), 1);
  EXPECT_EQ(loop.runOnce(-1), 1);
  EXPECT_EQ(seen, "first second ");
}

TEST(PeriodicTimer, WakesOnlyWhileStarted) {
  EventLoop loop;
  PeriodicTimer timer(5, false);
  int ticks = 0;
  loop.watch(timer.fd(), POLLIN, [&](short) { ++ticks, timer.drain(); });
  EXPECT_FALSE(timer.running());
  EXPECT_EQ(loop.runOnce(30), 0) << "a stopped timer wakes nobody";
  timer.start();
  EXPECT_TRUE(timer.running());
  EXPECT_EQ(loop.runOnce(-1), 1);
  EXPECT_EQ(ticks, 1);
  timer.start(); // already running: nothing changes
  // Expiries that came before stop() are gone with it.
  ::usleep(20000);
  timer.stop();
  EXPECT_FALSE(timer.running());
  EXPECT_EQ(loop.runOnce(0), 0);
}

} // namespace
} // namespace qvl
