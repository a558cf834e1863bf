// CCONFIG and DCONFIG: the device settings (line groups P and Q, the framing texts, the
// device prefix FI) and the read-only identity values.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/channels/channel_device.h"
#include "device/commands/commands.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {


// The categories in the order DCONFIG reports them.
constexpr const char *kOrder[] = {"PB", "PP", "PX", "PE", "QB", "QP", "QX", "QE", "CS", "CP", "CT", "RS",
                                  "RP", "RE", "RC", "RT", "FI", "GA", "HT", "HV", "ST", "SV", "SE"};
// Each category's position in kOrder is its index in entry and in DCONFIG's asked flags.
constexpr size_t kCategories = std::size(kOrder);
// CCONFIG rejects this index and every later one, while DCONFIG may still report them.
constexpr size_t kReadOnlyFrom = 17; // GA onwards

// Matches on the first two characters only, so "PB=9600" gives 0 and any text after the two
// letters is ignored. A one-letter argument compares unequal to every two-letter category.
int categoryIndex(const std::string &upper) {
  for (size_t i = 0; i < kCategories; ++i)
    if (upper.compare(0, 2, kOrder[i]) == 0 && upper.size() >= 2)
      return static_cast<int>(i);
  return -1;
}

// Only the eight byte-string categories have a field here. Every other category gets nullptr.
std::string *byteString(Settings &s, const std::string &category) {
  if (category == "CS") return &s.commandTextS;
  if (category == "CP") return &s.commandSeparators;
  if (category == "CT") return &s.commandTextT;
  if (category == "RS") return &s.replyTextS;
  if (category == "RP") return &s.replySeparator;
  if (category == "RE") return &s.replyTextE;
  if (category == "RC") return &s.replyTextC;
  if (category == "RT") return &s.replyTextT;
  return nullptr;
}

// Only upper-case hex digits count, which is why arguments are upper-cased before they reach here.
int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string hex(const std::string &bytes) {
  // An empty string is shown as "00", the zero byte that ends a string on input.
  if (bytes.empty())
    return "00";
  std::string out;
  char buffer[4];
  for (unsigned char b : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X", b);
    out += buffer;
  }
  return out;
}

// The separators and the T text must each be non-empty and free of letters and digits, and they
// must share no character.
bool separatorsValid(const Settings &s) {
  auto plain = [](const std::string &t) {
    for (unsigned char c : t)
      if (std::isalnum(c))
        return false;
    return !t.empty();
  };
  if (!plain(s.commandSeparators) || !plain(s.commandTextT))
    return false;
  for (char c : s.commandSeparators)
    if (s.commandTextT.find(c) != std::string::npos)
      return false;
  return true;
}

// One CCONFIG argument, upper-cased, applied to the copies; appends its reply text.
int16_t applySetting(const std::string &arg, Settings &s, std::string &prefix, std::string &echo) {
  int index = categoryIndex(arg);
  if (index < 0 || static_cast<size_t>(index) >= kReadOnlyFrom)
    return code::kConfigCategory;
  std::string category = kOrder[index];
  // The value follows the two category letters, with an optional '=', so "PB=9600" and "PB9600"
  // are the same.
  std::string value = arg.substr(2);
  if (!value.empty() && value[0] == '=')
    value.erase(0, 1);
  // Categories of neither line group pick Q here but never use it.
  LineGroup &group = category[0] == 'P' ? s.lineP : s.lineQ;
  char first = value.empty() ? '\0' : value[0];
  // The switch looks only at the category's second letter. CP and RP reach 'P', and RE reaches
  // 'E'; those break out to the byte-string handling below.
  switch (category[1]) {
  case 'B':
    if (category[0] == 'P' || category[0] == 'Q') {
      uint16_t baud = static_cast<uint16_t>(std::strtol(value.c_str(), nullptr, 10));
      // Only these rates are taken, e.g. "9600" is accepted and "9601" is refused.
      static constexpr uint16_t kRates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400};
      bool known = false;
      for (uint16_t r : kRates)
        known = known || r == baud;
      if (!known)
        return code::kConfigValue;
      group.baud = baud;
      echo += " " + category + "=" + std::to_string(baud);
      return code::kOk;
    }
    break;
  case 'P':
    if (category[0] == 'P' || category[0] == 'Q') {
      if (first != 'N' && first != 'C')
        return code::kConfigValue;
      group.letter = first;
      echo += " " + category + "=" + first;
      return code::kOk;
    }
    break;
  case 'X':
    if (first != '0' && first != '1')
      return code::kConfigValue;
    group.xFlag = first == '1';
    echo += " " + category + "=" + first;
    return code::kOk;
  case 'E':
    if (category[0] == 'P' || category[0] == 'Q') {
      if (first < '0' || first > '3')
        return code::kConfigValue;
      group.eFlags = static_cast<uint8_t>(first - '0');
      echo += " " + category + "=" + first;
      return code::kOk;
    }
    break;
  case 'I': { // FI
    // FI needs two hex digits, and any later characters are ignored. For example, FI=31 gives the
    // byte 0x31.
    int high = value.size() >= 2 ? hexDigit(value[0]) : -1;
    int low = value.size() >= 2 ? hexDigit(value[1]) : -1;
    if (high < 0 || low < 0)
      return code::kConfigValue;
    unsigned char byte = static_cast<unsigned char>(high * 16 + low);
    // Only the empty prefix and printable characters up to '9' make a prefix; other
    // bytes are taken and echoed but change nothing (a control character would break
    // the reply line).
    if (byte == 0)
      prefix.clear();
    else if (byte >= 0x20 && byte <= 0x39)
      prefix.assign(1, static_cast<char>(byte));
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, " FI=%02X", byte);
    echo += buffer;
    return code::kOk;
  }
  default:
    break;
  }
  // The byte strings.
  std::string *target = byteString(s, category);
  // At most 12 hex characters, that is six bytes.
  if (value.size() > 12)
    return code::kConfigTooLong;
  std::string bytes;
  int16_t rc = code::kOk;
  bool ended = false; // the strings end at a zero byte; later pairs are still checked
  // Each pair is one byte. A trailing odd digit has no low half and fails. "0D000A" stores only
  // 0D, because 00 ends the string.
  for (size_t i = 0; i < value.size(); i += 2) {
    int high = hexDigit(value[i]);
    int low = i + 1 < value.size() ? hexDigit(value[i + 1]) : -1;
    if (high < 0 || low < 0) {
      rc = code::kConfigValue;
      break;
    }
    char byte = static_cast<char>(high * 16 + low);
    ended = ended || byte == '\0';
    if (!ended)
      bytes.push_back(byte);
  }
  // The bytes read up to a bad pair are stored; for the separators, the check of the
  // pair then takes the place of any other code of the argument (CP=GG leaves CP empty).
  *target = bytes;
  // The separator check runs on the stored result, after the bytes are written.
  if ((category == "CP" || category == "CT") && !separatorsValid(s))
    rc = code::kConfigSeparators;
  // The echo shows the value as typed, zero bytes included.
  if (rc == code::kOk)
    echo += " " + category + "=" + value;
  return rc;
}

// The switch indices are fixed positions in kOrder. The default case covers the byte strings CS to
// RT. It goes through a copy because byteString needs a non-const Settings.
std::string entry(const ChannelDevice &device, size_t index) {
  const Settings &s = device.settings;
  std::string category = kOrder[index];
  const LineGroup &g = category[0] == 'P' ? s.lineP : s.lineQ;
  switch (index) {
  case 0: case 4: return category + "=" + std::to_string(g.baud);
  case 1: case 5: return category + "=" + g.letter;
  case 2: case 6: return category + (g.xFlag ? "=1" : "=0");
  case 3: case 7: return category + "=" + std::to_string(g.eFlags);
  case 16: return "FI=" + hex(device.prefix);
  // An address of -1 is reported as N.
  case 17: return s.address == -1 ? std::string("GA=N") : "GA=" + std::to_string(s.address);
  case 18: return "HT=" + s.handlerName;
  case 19: return "HV=" + s.moduleVersion;
  case 20: return std::string("ST=") + kSoftwareType;
  case 21: return std::string("SV=") + kSoftwareVersion;
  case 22: return "SE=" + s.environment;
  default: {
    Settings copy = s;
    return category + "=" + hex(*byteString(copy, category));
  }
  }
}

std::string upper(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

} // namespace

int16_t cconfigCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sCCONFIG category{=}value ...");
  // Arguments are applied to copies. The device takes them only when every argument succeeds, so
  // one bad argument leaves every setting unchanged.
  Settings settings = device.settings;
  std::string prefix = device.prefix;
  std::string echo = "CCO";
  // CCONFIG without arguments fails.
  int16_t rc = arguments == 0 ? code::kConfigCategory : code::kOk;
  // Application stops at the first failing argument.
  for (int i = 1; i <= arguments && rc == code::kOk; ++i)
    rc = applySetting(upper(words[static_cast<size_t>(i)]), settings, prefix, echo);
  // The reply item is added only with echo on.
  if (device.options.echo)
    appendItem(device, rc == code::kOk ? echo : std::string("CCONFIG failed"), kOnly);
  if (rc == code::kOk) {
    device.settings = settings;
    device.prefix = prefix;
  }
  return recordOutcome(device, rc);
}

int16_t dconfigCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sDCONFIG {category} ...");
  // With no arguments every category is reported. Each named category is flagged once, so
  // duplicates collapse, and output follows kOrder whatever the argument order.
  std::vector<bool> asked(kCategories, arguments == 0);
  int16_t rc = code::kOk;
  for (int i = 1; i <= arguments; ++i) {
    // Any category name is accepted here, including the read-only ones that CCONFIG refuses.
    int index = categoryIndex(upper(words[static_cast<size_t>(i)]));
    if (index < 0) {
      rc = code::kDConfigCategory;
      break;
    }
    asked[static_cast<size_t>(index)] = true;
  }
  if (rc != code::kOk) {
    appendItem(device, "DCONFIG failed", kOnly);
    return recordOutcome(device, rc);
  }
  std::vector<std::string> entries;
  for (size_t i = 0; i < kCategories; ++i)
    if (asked[i])
      entries.push_back(entry(device, i));
  // The entries go out through appendInFives, with "DCO " leading when echo is on.
  appendInFives(device, device.options.echo ? "DCO " : "", entries);
  return recordOutcome(device, code::kOk);
}

} // namespace qvl::dev
