// What every session of a connection is made with.
#pragma once

#include <atomic>
#include <functional>

namespace qvl::client {

struct Options {
  int timeoutMs = 5000;                    // how long each command waits for its reply
  const std::atomic<bool> *stop = nullptr; // when set, ends every wait at once (kStopped)
  // When set, called between the slices of each wait for a reply (at least every 100 ms),
  // on the session's thread: work of the caller's own that must not wait for the reply
  // (such as recording the ticks that pass meanwhile). It must not use the session.
  std::function<void()> whileWaiting;
};

} // namespace qvl::client
