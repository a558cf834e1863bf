// Channel attributes as text: the attribute output of SHOW and DEFINE's echo, and the
// number forms DEFINE accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::dev {

class Device;
struct ChannelRecord;

// Appends " N=… E=… M=…" for the attributes in mask, in the fixed order N E M T C D F
// I O R S U W; T, C, D, F, I, O, R, S and W only where the channel permits them.
void appendAttributes(const Device &device, uint16_t channel, const ChannelRecord &record, uint16_t mask,
                      std::string &out);

// The mask bit of an attribute letter (either case), or 0 for none.
uint16_t attributeBit(char letter);

// A value that begins with a real number within ±9.99e12.
std::optional<float> boundedReal(std::string_view value);

// A channel reference: the device prefix's first character, then a decimal integer;
// the channel number modulo 10000. 229 when the first character is not the prefix's,
// 228 when no number follows.
int16_t channelReference(const Device &device, std::string_view value, uint16_t &channel);

// The full channel number: the device prefix and four digits.
std::string fullChannel(const Device &device, unsigned channel);

} // namespace qvl::dev
