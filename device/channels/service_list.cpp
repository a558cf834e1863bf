/*
 * Holds the channel numbers that get background service. request adds a channel at the front and
 * resets the cursor, so the newest entry is served first. step serves the entry under the cursor
 * through the type's control operation and advances the cursor cyclically. Records and types are
 * looked up only when an entry is served, so an entry whose record or control operation has gone
 * is skipped but kept.
 */
#include "device/channels/service_list.h"

#include <algorithm>

#include "device/channels/channel_device.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

int16_t ServiceList::request(ChannelDevice &device, uint16_t channel, int16_t kind, bool on) {
  if (kind != request::kService)
    return code::kNotSupported;
  auto it = std::find(entries_.begin(), entries_.end(), channel);
  if (!on) {
    if (it != entries_.end())
      entries_.erase(it);
    // Erasing shifts the later entries, so the cursor goes back to the first entry.
    cursor_ = 0;
    return code::kOk;
  }
  // A channel already in the list is not added twice.
  if (it != entries_.end())
    return code::kOk;
  if (device.channels.record(channel) == nullptr)
    return code::kInvalidChannel;
  if (device.channels.typeOf(channel).ops.control == nullptr)
    return code::kNotSupported;
  entries_.insert(entries_.begin(), channel);
  cursor_ = 0;
  return code::kOk;
}

bool ServiceList::step(ChannelDevice &device) {
  if (entries_.empty())
    return false;
  // Keeps the cursor inside the list even if it ended past the end.
  if (cursor_ >= entries_.size())
    cursor_ = 0;
  uint16_t channel = entries_[cursor_];
  // Wraps around. With three entries, a cursor at 2 goes back to 0.
  cursor_ = cursor_ + 1 < entries_.size() ? cursor_ + 1 : 0;
  ChannelRecord *record = device.channels.record(channel);
  const ModuleType &type = device.channels.typeOf(channel);
  if (record == nullptr || type.ops.control == nullptr)
    return true;
  ControlRequest service;
  service.code = request::kService;
  type.ops.control(device, type, channel, record, service);
  return true;
}

void ServiceList::forgetSlot(int slot) {
  // A channel number carries its slot in the hundreds, e.g. channel 305 belongs to slot 3.
  std::erase_if(entries_, [slot](uint16_t c) { return c / 100 == slot; });
  cursor_ = 0;
}

bool ServiceList::contains(uint16_t channel) const {
  return std::find(entries_.begin(), entries_.end(), channel) != entries_.end();
}

} // namespace qvl::dev
