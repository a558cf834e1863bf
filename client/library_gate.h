// libqvlroute keeps one process-wide table of client handles and takes each call from one
// thread at a time: opening and closing a handle change the table while other calls look
// handles up in it. The gate lets calls on different handles run side by side (shared)
// and gives opening and closing the table alone (exclusive). A waiting opener is served
// before new shared holders, so sessions that keep waiting cannot starve it; a session
// holds the gate shared only for one call at a time (a wait for a reply is cut into
// short slices), never across its whole wait.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qvl::client {

// Meets the standard shared-mutex interface (lock_shared ...), for std::shared_lock.
class LibraryGate {
public:
  void lock_shared();
  // false while a holder or an opener waiting for it keeps shared holders out.
  bool try_lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writing_ = false;
};

// The gate of this process: every session of every connection passes it.
LibraryGate &libraryGate();

} // namespace qvl::client
