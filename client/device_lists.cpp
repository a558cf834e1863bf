// The long lists of a device: named channels, module slots and tripped alarms. A list
// that would not fit one reply (the device answers 30) is read in pieces.
#include <algorithm>
#include <cstdio>

#include "client/device.h"
#include "client/device_ask.h"
#include "platform/codes.h"

namespace qvl::client {

namespace {

constexpr int kSlots = 30;          // module slots of a device
constexpr int kChannelsPerSlot = 100;
constexpr int kSlotsAsked = 10;     // ten DHW items keep well within one reply

bool tooLong(const Status &s) { return s.source == Source::kDevice && s.code == codes::outcome::kReplyTooLong; }

std::string fullNumber(const std::string &prefix, int channel) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04d", channel);
  return prefix + digits;
}

bool isMonitor(const Shown &shown) {
  auto m = shown.attributes.find('M');
  return m != shown.attributes.end() && (m->second == "Z" || m->second == "z");
}

} // namespace

Result<std::vector<Module>> Device::modulesIn(int first, int last) {
  std::vector<std::string> words{"DHW"};
  if (first != 0 || last != kSlots - 1)
    words.push_back(std::to_string(first) + "-" + std::to_string(last));
  Result<std::vector<Module>> r = askRead<std::vector<Module>>(words, "DHW", modulesReply);
  if (tooLong(r.status) && first < last) {
    // Split in halves (the whole list in tens) until each piece fits.
    std::vector<std::pair<int, int>> pieces;
    if (first == 0 && last == kSlots - 1)
      for (int f = 0; f < kSlots; f += kSlotsAsked)
        pieces.emplace_back(f, std::min(f + kSlotsAsked - 1, last));
    else
      pieces = {{first, (first + last) / 2}, {(first + last) / 2 + 1, last}};
    Result<std::vector<Module>> whole;
    for (auto [f, l] : pieces) {
      Result<std::vector<Module>> part = modulesIn(f, l);
      if (!part.ok())
        return part;
      whole.value.insert(whole.value.end(), part.value.begin(), part.value.end());
    }
    return whole;
  }
  if (r.ok()) // only the slots asked for: a device that lists every slot gives each once
    std::erase_if(r.value, [&](const Module &m) { return m.slot < first || m.slot > last; });
  return r;
}

Result<std::vector<Module>> Device::modules() { return modulesIn(0, kSlots - 1); }

Result<std::vector<Channel>> Device::channelsBySlot() {
  Result<std::vector<Channel>> out;
  Result<std::vector<Module>> modules = this->modules();
  if (!modules.ok()) {
    out.status = modules.status;
    out.reply = modules.reply;
    return out;
  }
  // Without a prefix the channels have no full numbers: the list cannot be read slot by
  // slot either, and an empty list would pass for the device's.
  if (Result<ReplyForm> f = form(); !f.ok() || f.value.prefix.empty()) {
    out.status = f.ok() ? Status::device(codes::outcome::kReplyTooLong) : f.status;
    return out;
  }
  for (const Module &m : modules.value) {
    for (int i = 0; i < m.channels && i < kChannelsPerSlot; ++i) {
      Result<ReplyForm> f = form();
      if (!f.ok()) {
        out.status = f.status;
        return out;
      }
      Result<Shown> shown = show(fullNumber(f.value.prefix, m.slot * kChannelsPerSlot + i));
      if (shown.status.source == Source::kDevice)
        continue; // reserved, or gone meanwhile
      if (!shown.ok()) {
        out.status = shown.status;
        out.reply = shown.reply;
        return out;
      }
      auto name = shown.value.attributes.find('N');
      if (name != shown.value.attributes.end() && !name->second.empty() && !isMonitor(shown.value))
        out.value.push_back(Channel{name->second, std::move(shown.value)});
    }
  }
  return out;
}

Result<std::vector<Channel>> Device::channels() {
  Result<std::vector<Channel>> out;
  Result<Listed> listed = askRead<Listed>({"LIST", "C"}, "LIST", listReply);
  if (tooLong(listed.status))
    return channelsBySlot();
  if (!listed.ok()) {
    out.status = listed.status;
    out.reply = listed.reply;
    return out;
  }
  std::vector<std::string> &names = listed.value.names;
  if (listed.value.leadingLis && std::find(names.begin(), names.end(), "LIS") == names.end()) {
    // "LIS" in front is the echo word, or the first name when echo is off: with echo on,
    // a channel of that name would be listed after it as well.
    Result<Shown> lis = show("LIS");
    if (lis.ok() && !isMonitor(lis.value))
      names.insert(names.begin(), "LIS");
    else if (lis.status.source != Source::kDevice && !lis.ok()) {
      out.status = lis.status;
      return out;
    }
  }
  for (const std::string &name : names) {
    Result<Shown> shown = show(name);
    if (shown.status.source == Source::kDevice)
      continue; // renamed or gone since the list
    if (!shown.ok()) {
      out.status = shown.status;
      out.reply = shown.reply;
      return out;
    }
    out.value.push_back(Channel{name, std::move(shown.value)});
  }
  return out;
}

Result<std::vector<std::string>> Device::alarmList(char letter) {
  Result<std::vector<std::string>> out;
  Result<AlarmList> list = askRead<AlarmList>({"ALARMS", std::string(1, letter)}, "ALARMS",
                                              [letter](std::string_view reply, const ReplyForm &form) {
                                                return alarmsReply(reply, letter, form);
                                              });
  out.status = list.status;
  out.reply = list.reply;
  out.value = std::move(list.value.entries);
  return out;
}

Result<Alarms> Device::alarms() {
  Result<Alarms> out;
  // The lists are asked one after the other, and alarms may trip or clear between them:
  // lists that do not pair up are asked once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::vector<std::string>> lists[3];
    const char letters[3] = {'M', 'N', 'C'};
    Result<AlarmList> names;
    for (int i = 0; i < 3; ++i) {
      if (letters[i] == 'N') {
        names = askRead<AlarmList>({"ALARMS", "N"}, "ALARMS", [](std::string_view reply, const ReplyForm &form) {
          return alarmsReply(reply, 'N', form);
        });
        lists[i] = {names.status, names.value.entries, names.reply};
      } else {
        lists[i] = alarmList(letters[i]);
      }
      if (!lists[i].ok()) {
        out.status = lists[i].status;
        out.reply = lists[i].reply;
        return out;
      }
    }
    std::vector<std::string> &numbers = lists[0].value, &named = lists[1].value;
    // Without echo, monitors named "ALA" and "N" listed first look like the echo words.
    if (names.value.echoDropped && named.size() + 2 == numbers.size()) {
      named.insert(named.begin(), {"ALA", "N"});
    }
    if (named.size() != numbers.size()) {
      out.status = Status::client(ClientCode::kReplyShape);
      continue;
    }
    out.status = Status{};
    out.value.monitors.clear();
    for (size_t i = 0; i < numbers.size(); ++i)
      out.value.monitors.push_back({numbers[i], named[i]});
    out.value.inputs = std::move(lists[2].value);
    return out;
  }
  return out;
}

} // namespace qvl::client
