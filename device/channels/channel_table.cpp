/*
 * Maps channel numbers onto the slot array and finds module types in the type table. A number n
 * splits into slot n / 100 and index n % 100. It exists only when the slot is below kModuleSlots
 * and the index is below both the type's channel count and the slot's record count. next steps
 * within a slot, then jumps to channel 0 of the next slot that has one. Both type searches are
 * linear and return the first match.
 */
#include "device/channels/channel_table.h"

#include "platform/ini.h"

namespace qvl::dev {

bool ChannelTable::exists(int channel) const {
  if (channel < 0)
    return false;
  int slot = channel / 100;
  return slot < kModuleSlots && channel % 100 < typeOfSlot(slot).channels &&
         static_cast<size_t>(channel % 100) < slots[static_cast<size_t>(slot)].records.size();
}

ChannelRecord *ChannelTable::record(int channel) {
  if (!exists(channel))
    return nullptr;
  return &slots[static_cast<size_t>(channel / 100)].records[static_cast<size_t>(channel % 100)];
}

uint16_t ChannelTable::next(uint16_t channel) const {
  if (channel == kNoChannel)
    return kNoChannel;
  // The same-slot test keeps index 99 from rolling into the next slot here. For example, after 199
  // the loop finds 200 only if slot 2 has channels.
  if (exists(channel + 1) && (channel + 1) / 100 == channel / 100)
    return static_cast<uint16_t>(channel + 1);
  for (int slot = channel / 100 + 1; slot < kModuleSlots; ++slot)
    if (exists(slot * 100))
      return static_cast<uint16_t>(slot * 100);
  return kNoChannel;
}

// Channel 0 is tested on its own because next only looks past its argument.
uint16_t ChannelTable::first() const { return exists(0) ? 0 : next(0); }

int ChannelTable::findCode(uint16_t code) const {
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i].code == code)
      return static_cast<int>(i);
  return -1;
}

int ChannelTable::findName(std::string_view name) const {
  for (size_t i = 0; i < types.size(); ++i)
    if (equalsNoCase(types[i].name, name))
      return static_cast<int>(i);
  return -1;
}

} // namespace qvl::dev
