/*
 * Builds the module type table and gives each of the 30 slots its type and channels.
 * startModuleTable fills the table before resolving any slot, because slots hold indices into it.
 * It then calls createChannels for every slot, including slots whose name matched nothing.
 * createChannels has the type's create fill freshly defaulted records. releaseChannels resets each
 * channel through control, drops its name and the slot's service entries, and only then empties
 * the records.
 */
#include "device/channels/modules.h"

#include "device/channels/channel_device.h"
#include "device/interp/messages.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

int16_t startModuleTable(ChannelDevice &device, std::vector<ModuleType> serialTypes, std::vector<ModuleType> builtIns,
                         const std::string &title) {
  ChannelTable &table = device.channels;
  // Cutting the table back to one entry keeps index 0 the empty type. The serial types therefore
  // start at index 1.
  table.types.assign(1, ModuleType{});
  for (ModuleType &t : serialTypes)
    table.types.push_back(std::move(t));
  for (ModuleType &t : builtIns)
    table.types.push_back(std::move(t));
  int16_t last = code::kOk;
  for (int slot = 0; slot < kModuleSlots; ++slot) {
    const std::string &name = device.moduleList[static_cast<size_t>(slot)];
    int index = table.findName(name);
    // An unknown name leaves the slot's type index as it was, 0 in a fresh table.
    if (index < 0)
      showMessage(title, kMsgUnknownModule);
    else
      table.slots[static_cast<size_t>(slot)].type = static_cast<uint16_t>(index);
    // Only the last failure is kept; later slots are still created.
    if (int16_t rc = createChannels(device, slot); rc != code::kOk)
      last = rc;
  }
  return last;
}

int16_t createChannels(ChannelDevice &device, int slot) {
  ModuleSlot &module = device.channels.slots[static_cast<size_t>(slot)];
  const ModuleType &type = device.channels.types[module.type];
  uint16_t base = static_cast<uint16_t>(slot * 100);
  // A type without channels gets a single create call with the base channel and a null record. For
  // slot 7, the base is 700.
  if (type.channels == 0) {
    module.records.clear();
    return type.ops.create ? type.ops.create(device, type, base, nullptr) : code::kOk;
  }
  // Any old records are replaced by default ones before create fills them.
  module.records.assign(type.channels, ChannelRecord{});
  int16_t last = code::kOk;
  for (uint16_t i = 0; i < type.channels; ++i) {
    ChannelRecord &record = module.records[i];
    record.typeState = nullptr;
    int16_t rc = type.ops.create ? type.ops.create(device, type, static_cast<uint16_t>(base + i), &record)
                                 : code::kOk;
    if (rc != code::kOk)
      last = rc;
  }
  return last;
}

void releaseChannels(ChannelDevice &device, int slot) {
  ModuleSlot &module = device.channels.slots[static_cast<size_t>(slot)];
  const ModuleType &type = device.channels.types[module.type];
  for (size_t i = 0; i < module.records.size(); ++i) {
    uint16_t channel = static_cast<uint16_t>(slot * 100 + static_cast<int>(i));
    // The reset needs a pointer into the records, so the records are cleared only after every
    // channel has been reset and unnamed.
    if (type.ops.control) {
      ControlRequest reset;
      reset.code = request::kReset;
      type.ops.control(device, type, channel, &module.records[i], reset);
    }
    device.names.remove(channel);
  }
  device.services.forgetSlot(slot);
  module.records.clear();
}

} // namespace qvl::dev
