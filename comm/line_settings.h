// Turns CommSettings into the raw termios2 line settings of a port.
#pragma once

#include "qvl/qvlcomm.h"

struct termios2;

namespace qvl::comm {

// The setting a line cannot take, checked in this order: a rate below 1, data bits
// (low byte) outside 5 to 8, a parity code (low byte) above 4.
enum class RefusedSetting { kNone, kBaud, kBits, kParity };
inline RefusedSetting refusedSetting(const CommSettings &s) {
  const int bits = s.bits & 0xFF;
  if (s.baud < 1) return RefusedSetting::kBaud;
  if (bits < 5 || bits > 8) return RefusedSetting::kBits;
  if ((s.parity & 0xFF) > 4) return RefusedSetting::kParity;
  return RefusedSetting::kNone;
}

// Changes t in place, leaving fields the settings do not govern as the driver had them.
// Returns 0, or EINVAL for settings the line cannot take (rate below 1, bits outside
// 5 to 8, parity code above 4); t is then unchanged.
int applyLineSettings(termios2 &t, const CommSettings &s);

} // namespace qvl::comm
