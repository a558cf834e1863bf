/*
 * Holds a table of channel attributes, each with a letter, an attr bit, a parser that turns text
 * into a ChannelRecord field, and a formatter that appends " X=value". findAttribute and
 * attributeBit search the table by letter, and appendAttributes walks it in order and formats the
 * attributes that are in a mask and permitted by the record. boundedReal and channelReference are
 * the shared parsers for numbers and channel references, and fullChannel writes a reference back
 * out in the form channelReference accepts.
 */
#include "device/channels/attributes.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device/channels/channel_device.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

namespace {
// Values whose magnitude is above this are refused by boundedReal.
constexpr double kRealBound = 9.99e12;

std::string format(const char *fmt, double v) {
  char buffer[64];
  // Output longer than 63 characters is truncated by snprintf.
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}
} // namespace

std::string fullChannel(const ChannelDevice &device, unsigned channel) {
  char digits[16];
  // At least four digits, zero-padded: prefix "A" with channel 7 gives "A0007".
  std::snprintf(digits, sizeof digits, "%04u", channel);
  return device.prefix + digits;
}

namespace {

constexpr uint16_t kModeDefaults =
    attr::D | attr::I | attr::R | attr::T | attr::F | attr::O | attr::S | attr::C | attr::W | attr::U;
constexpr uint16_t kTypeDefaults = attr::O | attr::S | attr::U;

void appendLetter(const char *label, char value, std::string &out) { out += std::string(label) + value; }
// %g keeps six significant digits, so 1.5 prints as "1.5" and 1234567 as "1.23457e+06".
void appendReal(const char *label, float value, std::string &out) { out += label + format("%g", value); }

// "N" or "n": none.
bool saysNone(const std::string &value) { return value[0] == 'N' || value[0] == 'n'; }

// On failure it returns the given error code and leaves into unchanged.
int16_t parseReal(const std::string &value, float &into, int16_t bad) {
  std::optional<float> v = boundedReal(value);
  if (!v)
    return bad;
  into = *v;
  return 0;
}

bool isReference(const ModuleType &type, uint16_t bit) { return (type.channelReferences & bit) != 0; }

// The order of this table is the order in which appendAttributes writes attributes. N has no
// parser, so it can only be formatted.
const Attribute kAttributes[] = {
    {'N', attr::N, 0, 0, nullptr,
     [](const ChannelDevice &d, uint16_t channel, const ChannelRecord &, std::string &out) {
       // A channel without a name is written as " N=" with nothing after the equals sign.
       const std::string *name = d.names.nameOf(channel);
       out += " N=" + (name ? *name : std::string());
     }},
    {'E', attr::E, 0, 0,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) -> int16_t {
       // Only the first character of the value is stored; the same holds for M, T, D and I.
       r.enabled = v[0];
       return 0;
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       appendLetter(" E=", r.enabled, out);
     }},
    {'M', attr::M, 0, kModeDefaults,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) -> int16_t {
       r.mode = v[0];
       return 0;
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       appendLetter(" M=", r.mode, out);
     }},
    {'T', attr::T, code::kDefineNoT, kTypeDefaults,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) -> int16_t {
       r.kind = v[0];
       return 0;
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       appendLetter(" T=", r.kind, out);
     }},
    {'C', attr::C, code::kDefineNoC, 0,
     [](const ChannelDevice &d, const ModuleType &, const std::string &v, ChannelRecord &r) -> int16_t {
       if (saysNone(v)) {
         // -1 marks no input channel and is written back as C=N.
         r.inputChannel = -1;
         return 0;
       }
       uint16_t channel = 0;
       // Passes on channelReference's own error code; W instead maps every reference error to
       // kBadW.
       if (int16_t rc = channelReference(d, v, channel); rc != 0)
         return rc;
       r.inputChannel = static_cast<int16_t>(channel);
       return 0;
     },
     [](const ChannelDevice &d, uint16_t, const ChannelRecord &r, std::string &out) {
       out += r.inputChannel == -1 ? std::string(" C=N") : " C=" + fullChannel(d, static_cast<uint16_t>(r.inputChannel));
     }},
    {'D', attr::D, code::kDefineNoD, 0,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) -> int16_t {
       r.sense = v[0];
       return 0;
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       appendLetter(" D=", r.sense, out);
     }},
    {'F', attr::F, code::kDefineNoF, 0,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) {
       return parseReal(v, r.extraNumber, code::kDefineBadF);
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       appendReal(" F=", r.extraNumber, out);
     }},
    {'I', attr::I, code::kDefineNoI, 0,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) -> int16_t {
       r.extraLetter = v[0];
       return 0;
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       appendLetter(" I=", r.extraLetter, out);
     }},
    {'O', attr::O, code::kDefineNoO, 0,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) {
       return parseReal(v, r.offset, code::kDefineBadO);
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       appendReal(" O=", r.offset, out);
     }},
    {'R', attr::R, code::kDefineNoR, 0,
     // A value that begins with a digit is a decimal number; any other its first character.
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) -> int16_t {
       // "12" stores 12, and "F" stores the character code of F.
       if (std::isdigit(static_cast<unsigned char>(v[0])))
         r.rate = static_cast<uint8_t>(std::strtoul(v.c_str(), nullptr, 10));
       else
         r.rate = static_cast<uint8_t>(v[0]);
       return 0;
     },
     // Small values as two digits, the others as characters.
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       char buffer[8];
       // Values below 64 print as two digits, 5 as "05". Others print as a character, 70 as "F",
       // so a letter stored by its code reads back unchanged.
       if (r.rate < 64)
         std::snprintf(buffer, sizeof buffer, "%02d", r.rate);
       else
         std::snprintf(buffer, sizeof buffer, "%c", static_cast<char>(r.rate));
       out += std::string(" R=") + buffer;
     }},
    {'S', attr::S, code::kDefineNoS, 0,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) {
       return parseReal(v, r.scale, code::kDefineBadS);
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) {
       appendReal(" S=", r.scale, out);
     }},
    {'U', attr::U, 0, 0,
     [](const ChannelDevice &, const ModuleType &, const std::string &v, ChannelRecord &r) -> int16_t {
       // Units longer than kUnitsMax are cut, not refused.
       r.units = v.substr(0, kUnitsMax);
       return 0;
     },
     [](const ChannelDevice &, uint16_t, const ChannelRecord &r, std::string &out) { out += " U=" + r.units; }},
    // A channel reference where the type says so; elsewhere an unsigned number.
    {'W', attr::W, code::kDefineNoW, 0,
     [](const ChannelDevice &d, const ModuleType &type, const std::string &v, ChannelRecord &r) -> int16_t {
       // Whether W is a reference depends on the module type's channelReferences mask, not on the
       // text.
       if (isReference(type, attr::W)) {
         if (saysNone(v)) {
           r.output = kNoChannel;
           return 0;
         }
         uint16_t channel = 0;
         if (channelReference(d, v, channel) != 0)
           return code::kBadW;
         r.output = channel;
         return 0;
       }
       if (!std::isdigit(static_cast<unsigned char>(v[0])))
         return code::kBadW;
       // strtoul stops at the first non-digit, so "42x" stores 42.
       r.output = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
       return 0;
     },
     [](const ChannelDevice &d, uint16_t channel, const ChannelRecord &r, std::string &out) {
       // The type is looked up again from the channel here, because the formatter is given no
       // ModuleType.
       if (isReference(d.channels.typeOf(channel), attr::W))
         out += r.output == kNoChannel ? std::string(" W=N") : " W=" + fullChannel(d, r.output);
       else
         out += " W=" + std::to_string(r.output);
     }},
};

} // namespace

bool Attribute::permittedIn(const ChannelRecord &record) const {
  // An attribute whose notPermitted is 0 is always allowed. Any other is allowed only where the
  // record's permitted mask has its bit.
  return notPermitted == 0 || (record.permitted & bit) != 0;
}

std::span<const Attribute> attributeTable() { return kAttributes; }

const Attribute *findAttribute(char letter) {
  // Letters are matched case-insensitively, so 's' finds S.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const Attribute &a : kAttributes)
    if (a.letter == upper)
      return &a;
  return nullptr;
}

void appendAttributes(const ChannelDevice &device, uint16_t channel, const ChannelRecord &r, uint16_t mask,
                      std::string &out) {
  for (const Attribute &a : kAttributes)
    if ((mask & a.bit) && a.permittedIn(r))
      a.format(device, channel, r, out);
}

uint16_t attributeBit(char letter) {
  const Attribute *a = findAttribute(letter);
  // An unknown letter gives 0, which matches no mask bit.
  return a != nullptr ? a->bit : 0;
}

std::optional<float> boundedReal(std::string_view value) {
  std::string text(value);
  const char *begin = text.c_str();
  // Leading blanks are skipped here so that the checks below see the first significant character.
  while (*begin == ' ' || *begin == '\t')
    ++begin;
  // Only decimal forms count: no hexadecimal, infinity or not-a-number spellings.
  const char *p = begin;
  if (*p == '+' || *p == '-')
    ++p;
  // After an optional sign there must be a digit, or a dot followed by a digit. "5" and "-.5"
  // pass; "." and "inf" fail.
  if (!std::isdigit(static_cast<unsigned char>(*p)) && !(*p == '.' && std::isdigit(static_cast<unsigned char>(p[1]))))
    return std::nullopt;
  // This returns before strtod, which would otherwise read the text as hexadecimal.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    return static_cast<float>(0); // "0x…" reads as the number 0 followed by other text
  char *end = nullptr;
  double v = std::strtod(begin, &end);
  // Text after the number is ignored, so "12abc" gives 12, while "1e13" is refused as beyond
  // kRealBound.
  if (end == begin || !std::isfinite(v) || std::fabs(v) > kRealBound)
    return std::nullopt;
  return static_cast<float>(v);
}

int16_t channelReference(const ChannelDevice &device, std::string_view value, uint16_t &channel) {
  // Only the first character of the prefix is compared with the first character of the value.
  if (device.prefix.empty() || value.empty() || value[0] != device.prefix[0])
    return code::kReferenceNotPrefixed;
  std::string_view rest = value.substr(1);
  if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0])))
    return code::kReferenceNotNumber;
  uint32_t v = 0;
  for (size_t i = 0; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
    v = (v * 10 + static_cast<uint32_t>(rest[i] - '0')) % 10000;
  channel = static_cast<uint16_t>(v);
  return 0;
}

} // namespace qvl::dev
