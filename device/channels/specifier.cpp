/*
 * Turns a command argument into one channel or a range of channels. Text that begins with the
 * device prefix's first character is parsed as a number form of fixed lengths. Any other text is
 * looked up as a name.
 */
#include "device/channels/specifier.h"

#include <cctype>

#include "device/channels/channel_device.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

namespace {

// The value modulo 10000 of a run of decimal digits (of any length).
uint32_t digitsValue(std::string_view text) {
  // Taking the modulo at each step keeps the value small, e.g. "123456" gives 3456.
  uint32_t v = 0;
  for (char c : text)
    v = (v * 10 + static_cast<uint32_t>(c - '0')) % 10000;
  return v;
}

} // namespace

Resolved resolveSpecifier(const ChannelDevice &device, std::string_view text) {
  if (text.empty())
    return {code::kInvalidChannel};
  if (!device.prefix.empty() && text[0] == device.prefix[0]) {
    size_t n = text.size();
    // Lengths 5 and 6 are one number. Lengths 11 and 13 are a range with its dash at index 5 or 6,
    // so each side is five or six characters.
    if (n != 5 && n != 6 && n != 11 && n != 13)
      return {code::kInvalidChannel};
    size_t dash = n == 11 ? 5 : n == 13 ? 6 : std::string_view::npos;
    for (size_t i = 0; i < n; ++i) {
      bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
      if (!digit && !(i == dash && text[i] == '-'))
        return {code::kInvalidChannel};
    }
    const ChannelTable &table = device.channels;
    // The first number runs to the end or the dash (a range's dash may also be a digit).
    size_t end = dash != std::string_view::npos && text[dash] == '-' ? dash : n;
    // The whole first part counts, prefix character included, and only its last four digits
    // remain. For example, "10305" gives channel 305.
    uint16_t first = static_cast<uint16_t>(digitsValue(text.substr(0, end)) % 10000);
    if (dash == std::string_view::npos)
      return table.exists(first) ? Resolved{code::kOneChannel, first, first} : Resolved{code::kInvalidChannel};
    uint16_t last = static_cast<uint16_t>(digitsValue(text.substr(dash + 1)) % 10000);
    // A range whose start does not exist begins at the next existing channel. It is empty when
    // there is none, or when that channel passes last.
    if (!table.exists(first)) {
      first = table.next(first);
      if (first == kNoChannel)
        return {code::kEmptyRange};
    }
    if (first > last)
      return {code::kEmptyRange};
    return {code::kRange, first, last};
  }
  // Name lookup ignores case, so "Temp" and "TEMP" find the same channel.
  if (std::optional<uint16_t> channel = device.names.channelOf(text))
    return {code::kOneChannel, *channel, *channel};
  return {code::kUnknownName};
}

} // namespace qvl::dev
