// One command through the router, as every service asks: sent, its reply waited for in
// slices (so that a stop flag cuts the wait short), the reply and the outcome it carried
// taken, and a reply that never came dropped. Opening, closing and opening again after a
// failure are the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

namespace qvl::services {

struct RouterAnswer {
  int16_t code = 0;  // 0: the device replied; else the router's code, kNoReplyInTime or kStopped
  std::string reply; // the device's reply when code is 0
  int outcome = -1;  // the command's outcome as the reply carried it; -1 when none
};

// No reply within the wait; the wait was cut short by stop. Neither is a router code.
inline constexpr int16_t kNoReplyInTime = -1;
inline constexpr int16_t kStopped = -2;

// Sends line to device on handle and waits up to timeoutMs for its reply. With gate,
// each call into the library holds it shared (for callers whose other threads open and
// close handles, which changes the library's table of handles).
RouterAnswer askRouter(uint16_t handle, int16_t device, const std::string &line, int timeoutMs,
                       const std::atomic<bool> *stop = nullptr, std::shared_mutex *gate = nullptr);

// Whether a code means the handle is of no more use: it is closed and opened again.
bool handleLost(int16_t code);

} // namespace qvl::services
