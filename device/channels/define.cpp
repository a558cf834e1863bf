// DEFINE: sets a channel's attributes on a scratch copy of its record; the channel
// changes only when every word, the module type's checks and the name all succeed.
#include <optional>
#include <string>

#include "device/channels/attributes.h"
#include "device/channels/channel_commands.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {


struct Transaction {
  ChannelDevice &device;
  uint16_t channel;
  const ModuleType &type;
  ChannelRecord scratch;
  uint16_t pending = 0; // attributes given without a value: their defaults are still to come
  uint16_t given = 0;
  bool nameGiven = false;
  std::string newName;

  int16_t configure(uint16_t mask) {
    return type.ops.configure ? type.ops.configure(device, type, channel, scratch, mask) : code::kOk;
  }

  // Puts the defaults of mask and of every pending attribute.
  int16_t configureWithPending(uint16_t mask) {
    int16_t rc = configure(static_cast<uint16_t>(pending | mask));
    pending = 0;
    return rc;
  }

  // One attribute word: the letter, an optional '=', the value. Without a value the
  // attribute goes back to its default.
  int16_t apply(const std::string &word) {
    const Attribute *a = findAttribute(word[0]);
    if (a == nullptr)
      return code::kDefineUnknownLetter;
    if (!a->permittedIn(scratch))
      return a->notPermitted;
    std::string value = word.substr(1);
    if (!value.empty() && value[0] == '=')
      value.erase(0, 1);
    given |= a->bit;
    if (a->parse == nullptr) { // the name
      nameGiven = true;
      newName = value;
      return code::kOk;
    }
    if (value.empty()) {
      if (a->defaultsAfter == 0) {
        pending |= a->bit;
        return code::kOk;
      }
      return configureWithPending(static_cast<uint16_t>(a->bit | a->defaultsAfter));
    }
    if (int16_t rc = a->parse(device, type, value, scratch); rc != code::kOk)
      return rc;
    return a->defaultsAfter != 0 ? configureWithPending(a->defaultsAfter) : code::kOk;
  }
};

} // namespace

int16_t defineCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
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
