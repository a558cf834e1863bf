/*
 * Caches each device's slots and full channel list, and asks the device through the poller only
 * when the held copy is older than keep_ (or when a refresh is asked for). mutex_ guards the map
 * and every entry's fields. Each entry's own asking mutex lets one caller ask the device at a
 * time; the others wait on it, then find the fresh copy under mutex_ and return it. Entries are
 * made on first use and never removed, so the reference entry() hands out stays valid.
 */
#include "services/web/catalog.h"

#include <cstdio>

#include "services/web/codes.h"
#include "services/web/poller.h"

namespace qvl::web {

// Device 3 with no reported prefix gives "3"; device 150 gives "0".
std::string devicePrefix(int16_t device, const std::optional<std::string> &reported) {
  if (reported)
    return *reported;
  return device >= 0 && device < 100 ? std::to_string(device) : "0";
}

DeviceSlots askSlots(Poller &poller) {
  DeviceSlots out;
  // Stays kNoReply unless the session's callback runs and sets the real code.
  out.routerCode = kNoReply;
  poller.withSession([&](client::Device &device) {
    client::Result<std::vector<client::Module>> modules = device.modules();
    poller.count(modules.status);
    Failure failure = failureOf(modules.status);
    out.outcome = failure.outcome;
    out.routerCode = failure.routerCode;
    out.slots = std::move(modules.value);
  });
  return out;
}

Catalog::Entry &Catalog::entry(int16_t device) {
  std::lock_guard lock(mutex_);
  auto &e = entries_[device];
  if (!e)
    e = std::make_unique<Entry>();
  return *e;
}

std::shared_ptr<const DeviceChannels> Catalog::cached(int16_t device) {
  Entry &e = entry(device);
  std::lock_guard lock(mutex_);
  return e.list;
}

DeviceSlots Catalog::slots(Poller &poller) {
  Entry &e = entry(poller.device());
  // Taken before mutex_ and held across the whole device exchange, so mutex_ is only ever taken
  // inside it, never the reverse.
  std::lock_guard asking(e.asking);
  {
    std::lock_guard lock(mutex_);
    if (e.slots && std::chrono::steady_clock::now() - e.slots->at < keep_)
      return *e.slots;
  }
  DeviceSlots s = askSlots(poller);
  s.at = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (s.routerCode == 0) // a device that did not start is asked again next time
    e.slots = s;
  return s;
}

std::shared_ptr<const DeviceChannels> Catalog::channels(Poller &poller, bool refresh) {
  Entry &e = entry(poller.device());
  std::lock_guard asking(e.asking); // one asks, the others take its answer
  {
    std::lock_guard lock(mutex_);
    if (e.list && !refresh && std::chrono::steady_clock::now() - e.list->at < keep_)
      return e.list;
  }
  // A fresh list that reaches the entry only at the end, so holders of the old shared_ptr keep a
  // complete copy.
  auto list = std::make_shared<DeviceChannels>();
  DeviceSlots slots = askSlots(poller);
  list->outcome = slots.outcome;
  list->routerCode = slots.routerCode;
  if (slots.routerCode == 0 && slots.outcome == 0) {
    std::optional<std::string> reported;
    poller.withSession([&](client::Device &device) {
      if (client::Result<client::ReplyForm> form = device.form(); form.ok())
        reported = form.value.prefix;
    });
    list->prefix = devicePrefix(poller.device(), reported);
    for (auto &slot : slots.slots) {
      // The index is capped at 100 so that one slot's channels never reach the next slot's
      // numbers: slot 1, index 0 gives channel 100, "%04d" makes "0100", and prefix "3" makes
      // "30100".
      for (int i = 0; i < slot.channels && i < 100; ++i) {
        ChannelInfo info;
        info.slot = slot.slot;
        info.type = slot.type;
        info.channel = slot.slot * 100 + i;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04d", info.channel);
        info.number = list->prefix + digits;
        // Preset as no reply; it stays so unless the callback runs.
        Failure failure{-1, kNoReply};
        poller.withSession([&](client::Device &device) {
          client::Result<client::Shown> shown = device.show(info.number);
          poller.count(shown.status);
          failure = failureOf(shown.status);
          if (shown.ok())
            info.attributes = std::move(shown.value.attributes);
          if (failure.routerCode != 0)
            return;
          // Asked in the same turn: a channel's attributes and access belong together.
          client::Result<client::Described> described = device.describe(info.number);
          poller.count(described.status);
          if (described.ok())
            info.access = {described.value.readable, described.value.writable};
        });
        // A router failure ends both loops; the channels read so far stay in the list, which
        // carries the router code.
        if (failure.routerCode != 0) {
          list->routerCode = failure.routerCode;
          break;
        }
        info.outcome = failure.outcome;
        list->channels.push_back(std::move(info));
      }
      if (list->routerCode != 0)
        break;
    }
  }
  list->at = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::string>> names;
  for (auto &c : list->channels)
    if (auto name = c.attributes.find('N'); name != c.attributes.end())
      names.emplace_back(c.number, name->second);
  // Names reach the poller only from a listing where the slots and every channel came back without
  // a router failure.
  if (list->routerCode == 0 && slots.outcome == 0)
    poller.nameChannels(names);
  std::lock_guard lock(mutex_);
  e.list = list;
  // The DHW asked for this listing also refreshes the slot cache, stamped with the list's time.
  if (list->routerCode == 0 && slots.outcome == 0) {
    slots.at = list->at;
    e.slots = slots;
  }
  return list;
}

} // namespace qvl::web
