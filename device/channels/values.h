// Reading and writing channels as other parts of the device do it, and the formatting
// of numeric values that module types use.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::dev {

class ChannelDevice;

// Room the value text has: READ gives read 99 characters, the channel read path 23.
constexpr size_t kReadTextMax = 99;
constexpr size_t kValueTextMax = 23;

// Reserved, or disabled (E is '0'). Channels that do not exist are not unreadable.
bool unreadable(ChannelDevice &device, uint16_t channel);

// A channel that exists and is not unreadable.
bool readable(ChannelDevice &device, uint16_t channel);
// The first readable channel from channel on (walking with next channel) that does not
// pass last, or kNoChannel.
uint16_t firstReadable(ChannelDevice &device, uint16_t channel, uint16_t last);

// The read operation of the channel's type; 314 when the type has none.
int16_t readOne(ChannelDevice &device, uint16_t channel, uint16_t readCode, std::string &text);

// Reads a channel as text and/or number: 310 (no record), 313 (unreadable), 314 (no
// read operation), the read operation's code, or 9910 when a number is wanted and the
// text is not one.
int16_t readChannel(ChannelDevice &device, uint16_t channel, uint16_t readCode, float *number, std::string *text);

// Writes a value: 320 (no record), 322 (no write operation), 323 (unreadable), or the
// write operation's code.
int16_t writeChannel(ChannelDevice &device, uint16_t channel, const std::string &value);

// The text of a number as module types give it: "%.6lf" up to a magnitude of 0.01
// ("0" for a value that rounds to zero), "%lg" above it.
std::string formatNumber(double value);

} // namespace qvl::dev
