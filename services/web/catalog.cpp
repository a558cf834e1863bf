#include "services/web/catalog.h"

#include <cstdio>

#include "services/web/poller.h"

namespace qvl::web {

std::string devicePrefix(int16_t device, std::optional<char> reported) {
  std::string standard = device >= 0 && device < 100 ? std::to_string(device) : "0";
  if (!reported || *reported == standard[0])
    return standard;
  return std::string(1, *reported);
}

DeviceSlots askSlots(Poller &poller) {
  DeviceSlots out;
  Exchange ex = poller.command("DHW");
  out.routerCode = ex.routerCode;
  if (ex.routerCode != 0)
    return out;
  out.outcome = judgeOutcome(ex, "DHW failed");
  if (out.outcome == 0) {
    auto slots = parseSlots(ex.reply);
    if (slots)
      out.slots = *slots;
    else
      out.outcome = -1;
  }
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
  auto list = std::make_shared<DeviceChannels>();
  DeviceSlots slots = askSlots(poller);
  list->outcome = slots.outcome;
  list->routerCode = slots.routerCode;
  if (slots.routerCode == 0 && slots.outcome == 0) {
    Exchange fi = poller.command("DCONFIG FI");
    list->prefix = devicePrefix(poller.device(), fi.routerCode == 0 ? parsePrefixByte(fi.reply) : std::nullopt);
    for (auto &slot : slots.slots) {
      for (int i = 0; i < slot.channels && i < 100; ++i) {
        ChannelInfo info;
        info.slot = slot.slot;
        info.type = slot.type;
        info.channel = slot.slot * 100 + i;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04d", info.channel);
        info.number = list->prefix + digits;
        Exchange show = poller.command("SHOW " + info.number);
        if (show.routerCode != 0) {
          list->routerCode = show.routerCode;
          break;
        }
        info.outcome = judgeOutcome(show, "SHOW failed");
        if (info.outcome == 0) {
          if (auto shown = parseShow(show.reply))
            info.attributes = shown->attributes;
          else
            info.outcome = -1;
        }
        Exchange describe = poller.command("DESCRIBE " + info.number);
        if (describe.routerCode == 0 && judgeOutcome(describe, "DESCRIBE failed") == 0)
          if (auto access = parseDescribe(describe.reply))
            info.access = *access;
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
  if (list->routerCode == 0 && slots.outcome == 0)
    poller.nameChannels(names);
  std::lock_guard lock(mutex_);
  e.list = list;
  if (list->routerCode == 0 && slots.outcome == 0) {
    slots.at = list->at;
    e.slots = slots;
  }
  return list;
}

} // namespace qvl::web
