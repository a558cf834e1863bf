// CHW and DHW: change the module type of a slot, and list the occupied slots.
#include <cctype>
#include <cstdio>

#include "device/channels/modules.h"
#include "device/commands/commands.h"
#include "device/device.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"
#include "platform/ini.h"

namespace qvl::dev {

namespace {
constexpr int16_t kBadSlot = 380, kBadType = 381, kBadVersion = 382;

std::string slotText(int slot) {
  char buffer[16]; // room for any int, as the optimiser's format check asks
  std::snprintf(buffer, sizeof buffer, "%02d", slot);
  return buffer;
}
} // namespace

int16_t chwCommand(Device &device, int mode, int arguments, Words &words) {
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
    rc = kBadSlot;
  int type = -1;
  if (arguments < 2) {
    rc = kBadType;
  } else {
    type = equalsNoCase(words[2], "NONE") ? 0 : device.channels.findName(words[2]);
    if (type < 0)
      rc = kBadType;
  }
  if (arguments >= 3 && words[3][0] != '0')
    rc = kBadVersion;
  if (rc == code::kOk) {
    releaseChannels(device, slot);
    device.channels.slots[static_cast<size_t>(slot)].type = static_cast<uint16_t>(type);
    rc = createChannels(device, slot);
    if (device.slotReplaced)
      device.slotReplaced(device, slot);
  }
  if (device.options.echo)
    appendItem(device,
               rc == code::kOk ? "CHW " + slotText(slot) + " " + device.channels.types[static_cast<size_t>(type)].name + " 0"
                               : std::string("CHW failed"),
               kOnly);
  return recordOutcome(device, rc);
}

int16_t dhwCommand(Device &device, int mode, int, Words &) {
  if (mode == kHelp)
    return answerHelp(device, "%sDHW");
  std::string pending;
  bool first = true;
  for (int slot = 0; slot < kModuleSlots; ++slot) {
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
