// Turns CommSettings into the raw termios2 line settings of a port.
#pragma once

#include "qvl/qvlcomm.h"

struct termios2;

namespace qvl::comm {

// Changes t in place, leaving fields the settings do not govern as the driver had them.
// Returns 0, or EINVAL for settings the line cannot take (rate below 1, bits outside
// 5 to 8, parity code above 4); t is then unchanged.
int applyLineSettings(termios2 &t, const CommSettings &s);

// 0 for settings a line can take, else EINVAL (the same rule for ttys and gateways).
int checkLineSettings(const CommSettings &s);

} // namespace qvl::comm
