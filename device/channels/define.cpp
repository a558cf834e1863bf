// DEFINE: sets a channel's attributes on a scratch copy of its record; the channel
// changes only when every word, the module type's checks and the name all succeed.
#include <cctype>
#include <optional>
#include <string>

#include "device/channels/attributes.h"
#include "device/channels/specifier.h"
#include "device/commands/commands.h"
#include "device/device.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {

constexpr int16_t kInvalid = 200, kNotOne = 201, kReserved = 202, kNoAttribute = 203, kUnknownLetter = 204;
constexpr uint16_t kModeDefaults = 0x21FF; // D I R T F O S C W and U
constexpr uint16_t kTypeDefaults = 0x2060; // O S and U

struct Attribute {
  char letter;
  uint16_t bit;
  int16_t notAllowed; // code when the channel lacks the attribute, 0 when always present
  int16_t badValue;
};

constexpr Attribute kAttributes[] = {
    {'C', attr::C, 227, 0},   {'D', attr::D, 205, 0},   {'E', attr::E, 0, 0},
    {'F', attr::F, 208, 209}, {'I', attr::I, 210, 0},   {'M', attr::M, 0, 0},
    {'N', attr::N, 0, 0},     {'O', attr::O, 216, 217}, {'R', attr::R, 218, 0},
    {'S', attr::S, 220, 221}, {'T', attr::T, 222, 0},   {'U', attr::U, 0, 0},
    {'W', attr::W, 225, 226},
};

const Attribute *find(char letter) {
  for (const Attribute &a : kAttributes)
    if (a.letter == letter)
      return &a;
  return nullptr;
}

struct Transaction {
  Device &device;
  uint16_t channel;
  const ModuleType &type;
  ChannelRecord scratch;
  uint16_t pending = 0;
  uint16_t given = 0;
  bool nameGiven = false;
  std::string newName;

  int16_t configure(uint16_t mask) {
    return type.ops.configure ? type.ops.configure(device, type, channel, scratch, mask) : code::kOk;
  }

  // One attribute word: the letter, an optional '=', the value.
  int16_t apply(const std::string &word) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    const Attribute *a = find(letter);
    if (a == nullptr)
      return kUnknownLetter;
    if (a->notAllowed != 0 && !(scratch.permitted & a->bit))
      return a->notAllowed;
    std::string value = word.substr(1);
    if (!value.empty() && value[0] == '=')
      value.erase(0, 1);
    given |= a->bit;
    if (value.empty()) {
      switch (letter) {
      case 'M': {
        int16_t rc = configure(static_cast<uint16_t>(pending | attr::M | kModeDefaults));
        pending = 0;
        return rc;
      }
      case 'T': {
        int16_t rc = configure(static_cast<uint16_t>(pending | attr::T | kTypeDefaults));
        pending = 0;
        return rc;
      }
      case 'N':
        nameGiven = true;
        newName.clear();
        return code::kOk;
      default:
        pending |= a->bit;
        return code::kOk;
      }
    }
    switch (letter) {
    case 'C': {
      if (value[0] == 'N' || value[0] == 'n') {
        scratch.inputChannel = -1;
        return code::kOk;
      }
      uint16_t channelRef = 0;
      if (int16_t rc = channelReference(device, value, channelRef); rc != 0)
        return rc;
      scratch.inputChannel = static_cast<int16_t>(channelRef);
      return code::kOk;
    }
    case 'D': scratch.sense = value[0]; return code::kOk;
    case 'E': scratch.enabled = value[0]; return code::kOk;
    case 'I': scratch.extraLetter = value[0]; return code::kOk;
    case 'F':
    case 'O':
    case 'S': {
      std::optional<float> v = boundedReal(value);
      if (!v)
        return a->badValue;
      (letter == 'F' ? scratch.extraNumber : letter == 'O' ? scratch.offset : scratch.scale) = *v;
      return code::kOk;
    }
    case 'M': {
      scratch.mode = value[0];
      int16_t rc = configure(static_cast<uint16_t>(pending | kModeDefaults));
      pending = 0;
      return rc;
    }
    case 'T': {
      scratch.kind = value[0];
      int16_t rc = configure(static_cast<uint16_t>(pending | kTypeDefaults));
      pending = 0;
      return rc;
    }
    case 'N':
      nameGiven = true;
      newName = value;
      return code::kOk;
    case 'R':
      if (std::isdigit(static_cast<unsigned char>(value[0])))
        scratch.rate = static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, 10));
      else
        scratch.rate = static_cast<uint8_t>(value[0]);
      return code::kOk;
    case 'U': scratch.units = value.substr(0, kUnitsMax); return code::kOk;
    case 'W': {
      if (type.code == kMonitorTypeCode) {
        if (value[0] == 'N' || value[0] == 'n') {
          scratch.output = kNoChannel;
          return code::kOk;
        }
        uint16_t channelRef = 0;
        if (channelReference(device, value, channelRef) != 0)
          return a->badValue;
        scratch.output = channelRef;
        return code::kOk;
      }
      if (!std::isdigit(static_cast<unsigned char>(value[0])))
        return a->badValue;
      scratch.output = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
      return code::kOk;
    }
    }
    return kUnknownLetter;
  }
};

} // namespace

int16_t defineCommand(Device &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sDEFINE [ chname | chnum ] attribute{=}{value} ...");
  auto finish = [&](int16_t rc, const std::string &echo) {
    if (device.options.echo)
      appendItem(device, rc == code::kOk ? echo : "DEFINE failed", kOnly);
    return recordOutcome(device, rc);
  };
  if (arguments < 2)
    return finish(kNoAttribute, "");
  Resolved where = resolveSpecifier(device, words[1]);
  if (where.code == code::kInvalidChannel)
    return finish(kInvalid, "");
  if (where.code != code::kOneChannel)
    return finish(kNotOne, "");
  uint16_t channel = where.first;
  ChannelRecord *record = device.channels.record(channel);
  if (record == nullptr)
    return finish(kInvalid, "");
  if (record->reserved())
    return finish(kReserved, "");

  Transaction t{device, channel, device.channels.typeOf(channel), *record, 0, 0, false, {}};
  int16_t rc = code::kOk;
  for (int i = 2; i <= arguments && rc == code::kOk; ++i)
    rc = t.apply(words[static_cast<size_t>(i)]);
  if (rc == code::kOk)
    rc = t.configure(t.pending);
  if (rc == code::kOk && t.nameGiven) {
    const std::string *present = device.names.nameOf(channel);
    std::optional<std::string> old = present ? std::optional<std::string>(*present) : std::nullopt;
    device.names.remove(channel);
    if (!t.newName.empty())
      rc = device.names.assign(channel, t.newName, device.prefix);
    if (rc != code::kOk && old)
      device.names.assign(channel, *old, device.prefix);
  }
  if (rc != code::kOk) {
    // The record is unchanged; the module type may restore its own links from it.
    if (t.type.ops.configure)
      t.type.ops.configure(device, t.type, channel, *record, 0);
    return finish(rc, "");
  }
  *record = t.scratch;
  std::string echo = "DEF " + words[1];
  appendAttributes(device, channel, *record, t.given, echo);
  return finish(code::kOk, echo);
}

} // namespace qvl::dev
