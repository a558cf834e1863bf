// Monitor channels that the library allocates on devices: its own monitor modules,
// found or made with DHW and CHW, and the channel sets in the shared table that every
// process allocates from.
#include <cstdlib>
#include <vector>

#include "platform/ini.h"
#include "setup/library.h"
#include "setup/setup_file.h"

namespace qvl::setup {

namespace {
constexpr int kChannelsPerModule = 20;
constexpr int kSlots = 30;
constexpr int kSlotsAsked = 10;   // ten DHW items keep well within one reply
constexpr int kReplyTooLong = 30; // a device's code for a reply longer than it can send
constexpr uint32_t kFullSet = (1u << kChannelsPerModule) - 1;

int lowestClear(uint32_t bits, int limit) {
  for (int i = 0; i < limit; ++i)
    if (!(bits & (1u << i)))
      return i;
  return -1;
}
} // namespace

int16_t Library::listModules(int16_t device, std::vector<client::Module> &modules) {
  // "DHW" lists every occupied slot. A device with so many that the list does not fit
  // one reply answers ERROR 30; it is then asked for ten slots at a time, and a range
  // still too long in halves, and only the slots asked for are kept (a device that lists
  // all slots whatever it is asked gives each of them once). Ranges are asked in slot
  // order, so the list comes out in slot order.
  struct Range {
    int first, last;
  };
  std::vector<Range> ranges{{0, kSlots - 1}};
  for (size_t i = 0; i < ranges.size(); ++i) {
    Range range = ranges[i];
    bool whole = range.first == 0 && range.last == kSlots - 1;
    std::string command = whole ? "DHW" : "DHW " + std::to_string(range.first) + "-" + std::to_string(range.last);
    Answer answer;
    if (int16_t rc = router_.ask(device, command, answer); rc != 0)
      return rc;
    if (answer.outcome == kReplyTooLong && range.first < range.last) {
      std::vector<Range> pieces;
      if (whole)
        for (int first = 0; first < kSlots; first += kSlotsAsked)
          pieces.push_back({first, first + kSlotsAsked - 1});
      else
        pieces = {{range.first, (range.first + range.last) / 2}, {(range.first + range.last) / 2 + 1, range.last}};
      ranges.insert(ranges.begin() + static_cast<long>(i) + 1, pieces.begin(), pieces.end());
      continue;
    }
    // A device that answers with an error, or with something that is no module list,
    // is not guessed at: its modules could be taken for monitor modules and removed.
    if (answer.outcome != 0)
      return QVS_DEVICE_ERROR;
    std::vector<client::Module> listed;
    if (int16_t rc = readAnswer(router_, device, answer.text, client::modulesReply, listed); rc != 0)
      return rc;
    for (const client::Module &module : listed)
      if (module.slot >= range.first && module.slot <= range.last)
        modules.push_back(module);
  }
  return 0;
}

int16_t Library::allocateMonitor(int16_t device, int16_t &channel) {
  if (device < 0 || device >= kMonitorDevices)
    return QVS_NO_MONITOR_ROOM;
  MonitorAllocation &a = t_.allocations[device];
  if (a.firstModule == -1) {
    std::vector<client::Module> modules;
    if (int16_t rc = listModules(device, modules); rc != 0)
      return rc;
    int lastOther = 0;
    for (const client::Module &module : modules) {
      if (module.type.size() >= 7 && equalsNoCase(module.type.substr(0, 7), "Monitor")) {
        if (int16_t sent = router_.send(device, "CHW " + std::to_string(module.slot) + " NONE"); sent != 0)
          return sent;
      } else {
        lastOther = module.slot;
      }
    }
    a.firstModule = static_cast<int16_t>(lastOther + 1);
  }
  for (int m = 0; m < kMonitorModules; ++m) {
    uint32_t set = a.channels[m];
    if (set != 0 && set != kFullSet) {
      int c = lowestClear(set, kChannelsPerModule);
      a.channels[m] |= 1u << c;
      channel = static_cast<int16_t>((a.firstModule + m) * 100 + c);
      return 0;
    }
  }
  int m = lowestClear(a.modules, kMonitorModules);
  if (m < 0 || a.firstModule + m >= kSlots)
    return QVS_NO_MONITOR_ROOM;
  if (int16_t rc = router_.send(device, "CHW " + std::to_string(a.firstModule + m) + " Monitor"); rc != 0)
    return rc;
  a.modules |= 1u << m;
  a.channels[m] = 1;
  channel = static_cast<int16_t>((a.firstModule + m) * 100);
  return 0;
}

void Library::releaseMonitor(int16_t device, int16_t channel) {
  if (device < 0 || device >= kMonitorDevices || channel < 0)
    return;
  MonitorAllocation &a = t_.allocations[device];
  int m = channel / 100 - a.firstModule, c = channel % 100;
  if (a.firstModule < 0 || m < 0 || m >= kMonitorModules || c >= kChannelsPerModule)
    return;
  a.channels[m] &= ~(1u << c);
  router_.send(device, "DEF " + reference(device, channel) + " E=0 N=");
  if (a.channels[m] == 0 && (a.modules & (1u << m))) {
    router_.send(device, "CHW " + std::to_string(a.firstModule + m) + " NONE");
    a.modules &= ~(1u << m);
  }
}

} // namespace qvl::setup
