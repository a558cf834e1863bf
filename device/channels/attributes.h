// The channel attributes: the one table of their letters, how DEFINE takes a value into
// a record and how SHOW and DEFINE's echo write it, and the number forms DEFINE accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvl::dev {

class ChannelDevice;
struct ChannelRecord;
struct ModuleType;

struct Attribute {
  char letter;
  uint16_t bit;
  // The code DEFINE gives when the channel does not permit the attribute; 0 for the
  // attributes every channel has.
  int16_t notPermitted;
  // The attributes whose defaults the module type puts once this one is given (the mode
  // and the kind bring their own defaults), or 0.
  uint16_t defaultsAfter;
  // Takes a value (not empty) into the record: 0, or the code of a bad value. Null for
  // N, which names the channel instead.
  int16_t (*parse)(const ChannelDevice &, const ModuleType &, const std::string &value, ChannelRecord &);
  // Appends " X=value" (for N the channel's name).
  void (*format)(const ChannelDevice &, uint16_t channel, const ChannelRecord &, std::string &out);

  bool permittedIn(const ChannelRecord &record) const;
};

// Every attribute, in the order SHOW writes them.
std::span<const Attribute> attributeTable();

// The attribute of a letter (either case), or null.
const Attribute *findAttribute(char letter);

// Appends " N=… E=… M=…" for the attributes in mask that the channel permits, in the
// table's order.
void appendAttributes(const ChannelDevice &device, uint16_t channel, const ChannelRecord &record, uint16_t mask,
                      std::string &out);

// The mask bit of an attribute letter (either case), or 0 for none.
uint16_t attributeBit(char letter);

// A value that begins with a real number within ±9.99e12.
std::optional<float> boundedReal(std::string_view value);

// A channel reference: the device prefix's first character, then a decimal integer;
// the channel number modulo 10000. 229 when the first character is not the prefix's,
// 228 when no number follows.
int16_t channelReference(const ChannelDevice &device, std::string_view value, uint16_t &channel);

// The full channel number: the device prefix and four digits.
std::string fullChannel(const ChannelDevice &device, unsigned channel);

} // namespace qvl::dev
