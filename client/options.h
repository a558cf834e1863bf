// What every session of a connection is made with.
#pragma once

#include <atomic>

namespace qvl::client {

struct Options {
  int timeoutMs = 5000;                    // how long each command waits for its reply
  const std::atomic<bool> *stop = nullptr; // when set, ends every wait at once (kStopped)
};

} // namespace qvl::client
