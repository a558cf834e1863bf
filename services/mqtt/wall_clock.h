// UTC wall time in milliseconds, for the times messages carry.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvl::mqtt {

inline uint64_t wallClockMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

} // namespace qvl::mqtt
