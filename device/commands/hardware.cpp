// CHW and DHW: change the module type of a slot, and list the occupied slots.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "device/channels/channel_device.h"
#include "device/channels/modules.h"
#include "device/commands/commands.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"
#include "platform/ini.h"

namespace qvl::dev {

namespace {

std::string slotText(int slot) {
  char buffer[16]; // room for any int, as the optimiser's format check asks
  std::snprintf(buffer, sizeof buffer, "%02d", slot);
  return buffer;
}
} // namespace

int16_t chwCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sCHW modnum type {version}");
  int16_t rc = code::kOk;
  const std::string &slotWord = words[1];
  int slot = -1;
  if (!slotWord.empty() && std::isdigit(static_cast<unsigned char>(slotWord[0]))) {
    slot = 0;
    for (size_t i = 0; i < slotWord.size() && std::isdigit(static_cast<unsigned char>(slotWord[i])) && slot < 100; ++i)
      slot = slot * 10 + (slotWord[i] - '0');
  }
  if (slot < 0 || slot >= kModuleSlots)
    rc = code::kHardwareModule;
  int type = -1;
  if (arguments < 2) {
    rc = code::kHardwareType;
  } else {
    type = equalsNoCase(words[2], "NONE") ? 0 : device.channels.findName(words[2]);
    if (type < 0)
      rc = code::kHardwareType;
  }
  if (arguments >= 3 && words[3][0] != '0')
    rc = code::kHardwareVersion;
  if (rc == code::kOk) {
    releaseChannels(device, slot);
    device.channels.slots[static_cast<size_t>(slot)].type = static_cast<uint16_t>(type);
    rc = createChannels(device, slot);
    for (const ModuleType &t : device.channels.types)
      if (t.ops.slotReplaced)
        t.ops.slotReplaced(device, slot);
  }
  if (device.options.echo)
    appendItem(device,
               rc == code::kOk ? "CHW " + slotText(slot) + " " + device.channels.types[static_cast<size_t>(type)].name + " 0"
                               : std::string("CHW failed"),
               kOnly);
  return recordOutcome(device, rc);
}

// DHW {modnum{-modnum}}: the occupied slots, all of them or those of the range. The
// range lets a client list a device whose full list would not fit one reply (a reply
// longer than the router takes becomes ERROR 30). A word that does not begin with a
// digit is ignored, as any argument once was.
int16_t dhwCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sDHW {modnum{-modnum}}");
  int firstSlot = 0, lastSlot = kModuleSlots - 1;
  if (arguments >= 1 && std::isdigit(static_cast<unsigned char>(words[1][0]))) {
    const std::string &range = words[1];
    size_t at = 0;
    auto number = [&] {
      int value = 0;
      for (; at < range.size() && std::isdigit(static_cast<unsigned char>(range[at])); ++at)
        value = std::min(value * 10 + (range[at] - '0'), 100);
      return value;
    };
    firstSlot = lastSlot = number();
    if (at + 1 < range.size() && range[at] == '-' && std::isdigit(static_cast<unsigned char>(range[at + 1]))) {
      ++at;
      lastSlot = number();
    }
  }
  std::string pending;
  bool first = true;
  for (int slot = firstSlot; slot <= lastSlot && slot < kModuleSlots; ++slot) {
    const ModuleSlot &module = device.channels.slots[static_cast<size_t>(slot)];
    if (module.type == 0)
      continue;
    if (!pending.empty()) {
      appendItem(device, pending, first ? kFirst : 0);
      first = false;
    }
    const ModuleType &type = device.channels.types[module.type];
    pending = (device.options.echo ? "DHW " : "") + slotText(slot) + " " + type.name + " 0 " +
              std::to_string(type.channels);
  }
  if (!pending.empty())
    appendItem(device, pending, (first ? kFirst : 0) | kLast);
  return recordOutcome(device, code::kOk);
}

} // namespace qvl::dev
