// Taking apart the replies the bridge reads: the reply-part separator (DCONFIG RP), SHOW,
// READ of one channel or a range, and lists of names or full channel numbers (LIST,
// ALARMS M). Replies are read as the device assembles them whatever another client set:
// echo on or off, and any reply-part separator.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::mqtt {

// The bytes of a DCONFIG entry written in hex pairs ("FI=33" of "DCO FI=33 RP=20"), up to
// the first zero byte; none when the reply holds no such entry.
std::optional<std::string> configBytes(std::string_view dconfigReply, std::string_view key);

// The reply-part separator from a DCONFIG RP reply ("RP=2C", or "DCO RP=20" with echo);
// a blank when the reply holds no such entry.
std::string separatorFrom(std::string_view dconfigReply);

// The words of a reply: split at blanks and at the reply-part separator.
std::vector<std::string> replyWords(std::string_view reply, std::string_view separator);

struct ShownChannel {
  std::string full; // full channel number
  std::string name;
  std::string unit;
  bool enabled = true;
  bool monitor = false; // mode letter Z
};

// A SHOW reply of one channel (with or without "SHO" in front); false when it is not one.
bool parseShow(std::string_view reply, std::string_view separator, ShownChannel &out);

// The value text of a READ of one channel: the reply, without "REA <full number>" when
// echo put it in front.
std::string valueOf(std::string_view reply, std::string_view separator, std::string_view full);

// The value texts of a READ of a range, in order.
std::vector<std::string> rangeValues(std::string_view reply, std::string_view separator);

// The names a LIST reply gives ("-" for none; a leading "LIS" of echo is kept, since a
// channel may carry that name: the caller checks names with SHOW).
std::vector<std::string> listedNames(std::string_view reply, std::string_view separator);

// The full channel numbers in a reply (ALARMS M): the words made of digits only.
std::vector<std::string> channelNumbers(std::string_view reply, std::string_view separator);

} // namespace qvl::mqtt
