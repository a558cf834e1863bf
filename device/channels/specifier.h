// Channel specifiers: a full channel number (device part of one or two digits), a
// range of two such numbers joined by '-', or a channel name.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvl::dev {

class ChannelDevice;

struct Resolved {
  int16_t code;  // 9904 one channel, 9905 a range, 9906 invalid, 9907 unknown name, 9908 empty range
  uint16_t first = 0;
  uint16_t last = 0;
};

// An empty text stands for a missing argument (9906).
Resolved resolveSpecifier(const ChannelDevice &device, std::string_view text);

} // namespace qvl::dev
