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

constexpr uint16_t kModeDefaults = 0x21FF; // D I R T F O S C W and U
constexpr uint16_t kTypeDefaults = 0x2060; // O S and U

struct Attribute {
  char letter;
  uint16_t bit;
  int16_t notAllowed; // code when the channel lacks the attribute, 0 when always present
  int16_t badValue;
};

constexpr Attribute kAttributes[] = {
    {'C', attr::C, code::kDefineNoC, 0},
    {'D', attr::D, code::kDefineNoD, 0},
    {'E', attr::E, 0, 0},
    {'F', attr::F, code::kDefineNoF, code::kDefineBadF},
    {'I', attr::I, code::kDefineNoI, 0},
    {'M', attr::M, 0, 0},
    {'N', attr::N, 0, 0},
    {'O', attr::O, code::kDefineNoO, code::kDefineBadO},
    {'R', attr::R, code::kDefineNoR, 0},
    {'S', attr::S, code::kDefineNoS, code::kDefineBadS},
    {'T', attr::T, code::kDefineNoT, 0},
    {'U', attr::U, 0, 0},
    {'W', attr::W, code::kDefineNoW, code::kBadW},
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
      return code::kDefineUnknownLetter;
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
        scratch.C = -1;
        return code::kOk;
      }
      uint16_t channelRef = 0;
      if (int16_t rc = channelReference(device, value, channelRef); rc != 0)
        return rc;
      scratch.C = static_cast<int16_t>(channelRef);
      return code::kOk;
    }
    case 'D': scratch.D = value[0]; return code::kOk;
    case 'E': scratch.E = value[0]; return code::kOk;
    case 'I': scratch.I = value[0]; return code::kOk;
    case 'F':
    case 'O':
    case 'S': {
      std::optional<float> v = boundedReal(value);
      if (!v)
        return a->badValue;
      (letter == 'F' ? scratch.F : letter == 'O' ? scratch.O : scratch.S) = *v;
      return code::kOk;
    }
    case 'M': {
      scratch.M = value[0];
      int16_t rc = configure(static_cast<uint16_t>(pending | kModeDefaults));
      pending = 0;
      return rc;
    }
    case 'T': {
      scratch.T = value[0];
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
        scratch.R = static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, 10));
      else
        scratch.R = static_cast<uint8_t>(value[0]);
      return code::kOk;
    case 'U': scratch.U = value.substr(0, kUnitsMax); return code::kOk;
    case 'W': {
      if (type.code == kMonitorTypeCode) {
        if (value[0] == 'N' || value[0] == 'n') {
          scratch.W = kNoChannel;
          return code::kOk;
        }
        uint16_t channelRef = 0;
        if (channelReference(device, value, channelRef) != 0)
          return a->badValue;
        scratch.W = channelRef;
        return code::kOk;
      }
      if (!std::isdigit(static_cast<unsigned char>(value[0])))
        return a->badValue;
      scratch.W = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
      return code::kOk;
    }
    }
    return code::kDefineUnknownLetter;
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
    return finish(code::kDefineNoAttribute, "");
  Resolved where = resolveSpecifier(device, words[1]);
  if (where.code == code::kInvalidChannel)
    return finish(code::kDefineInvalid, "");
  if (where.code != code::kOneChannel)
    return finish(code::kDefineNotOne, "");
  uint16_t channel = where.first;
  ChannelRecord *record = device.channels.record(channel);
  if (record == nullptr)
    return finish(code::kDefineInvalid, "");
  if (record->reserved())
    return finish(code::kDefineReserved, "");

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
