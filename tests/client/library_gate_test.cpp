// The gate around libqvlroute's table of handles: sessions that keep waiting in turn must
// not keep a session from opening or closing its handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "client/library_gate.h"

namespace qvl::client {
namespace {

bool eventually(const std::function<bool()> &holds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (holds())
      return true;
    std::this_thread::yield();
  }
  return holds();
}

TEST(LibraryGate, AWaitingOpenerKeepsNewSharedHoldersOutUntilItHasHadItsTurn) {
  LibraryGate gate;
  gate.lock_shared(); // a session in a wait slice
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    gate.lock();
    opened = true;
    gate.unlock();
  });
  // Once the opener waits, no new slice begins: shared holders that come and go in turn
  // could otherwise keep it out for ever.
  bool keptOut = eventually([&] {
    if (!gate.try_lock_shared())
      return true;
    gate.unlock_shared();
    return false;
  });
  bool openedEarly = opened;
  gate.unlock_shared();
  opener.join();
  EXPECT_TRUE(keptOut);
  EXPECT_FALSE(openedEarly);
  EXPECT_TRUE(opened);
  ASSERT_TRUE(gate.try_lock_shared());
  gate.unlock_shared();
}

} // namespace
} // namespace qvl::client
