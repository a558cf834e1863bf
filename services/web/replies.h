// Readers of the device replies the server relies on. Each takes the reply as it came
// (with or without the echo word a device adds when option E is on) and returns
// nullopt when the text is not of the expected form; none of them throws.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::web {

// One occupied module slot as DHW lists it ("03 Monitor 0 20").
struct Slot {
  int slot = 0;
  std::string type;
  int channels = 0;
};
std::optional<std::vector<Slot>> parseSlots(std::string_view reply);

// A SHOW reply: the full channel number and the attributes by letter ("U" -> "degC").
struct ShownChannel {
  std::string number;
  std::map<char, std::string> attributes;
};
std::optional<ShownChannel> parseShow(std::string_view reply);

// A DESCRIBE reply's access word ("XRW"): whether the channel reads and writes.
struct Access {
  bool readable = false;
  bool writable = false;
};
std::optional<Access> parseDescribe(std::string_view reply);

// One value of AREAD: the value text, its number when it reads as one, and the names
// (or full numbers) of the monitors whose high ("/") or low ("\") alarm it tripped.
struct AlarmMark {
  std::string monitor;
  bool high = true;
};
struct ReadValue {
  std::string text;
  std::optional<double> number;
  std::vector<AlarmMark> alarms;
};
std::optional<ReadValue> parseAlarmRead(std::string_view reply);

// The entries of an ALARMS M, N or C list ("-" is the empty list).
std::optional<std::vector<std::string>> parseAlarmList(std::string_view reply);

// The device prefix byte from "DCONFIG FI" ("FI=33").
std::optional<char> parsePrefixByte(std::string_view reply);

// A channel word a client may name: a channel name (letters, digits, "_") or a full
// channel number, at most 13 characters. Nothing else reaches a command line.
bool isChannelWord(std::string_view word);

// A value a client may write: one word of letters, digits and ".+-_", at most 32
// characters, so that it cannot add words to the command line.
bool isValueWord(std::string_view word);

// Splits a comma-separated list of channel words; nullopt when one is not a channel
// word or the list is empty or longer than max.
std::optional<std::vector<std::string>> parseChannelList(std::string_view text, size_t max);

} // namespace qvl::web
