/*
 * A writer-preferring shared lock built on one mutex and one condition variable; every waiter
 * rechecks its own predicate after each notify_all.
 */
#include "client/library_gate.h"

namespace qvl::client {

void LibraryGate::lock_shared() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !writing_ && writersWaiting_ == 0; });
  ++readers_;
}

bool LibraryGate::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (writing_ || writersWaiting_ > 0)
    return false;
  ++readers_;
  return true;
}

void LibraryGate::unlock_shared() {
  std::lock_guard lock(mutex_);
  // Only the last shared holder's release can let a waiting exclusive caller in, so only it wakes
  // the waiters.
  if (--readers_ == 0)
    changed_.notify_all();
}

void LibraryGate::lock() {
  std::unique_lock lock(mutex_);
  ++writersWaiting_;
  changed_.wait(lock, [&] { return !writing_ && readers_ == 0; });
  --writersWaiting_;
  writing_ = true;
}

void LibraryGate::unlock() {
  std::lock_guard lock(mutex_);
  writing_ = false;
  changed_.notify_all();
}

LibraryGate &libraryGate() {
  static LibraryGate gate;
  return gate;
}

} // namespace qvl::client
