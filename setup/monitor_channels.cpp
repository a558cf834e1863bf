// Monitor channels that the library allocates on devices: its own monitor modules,
// found or made with DHW and CHW, and the channel sets in the shared table that every
// process allocates from.
#include <cstdlib>
#include <vector>

#include "platform/ini.h"
#include "setup/device_replies.h"
#include "setup/library.h"
#include "setup/setup_file.h"

namespace qvl::setup {

namespace {
constexpr int kChannelsPerModule = 20;
constexpr int kSlots = 30;
constexpr int kSlotsAsked = 10;   // ten DHW items keep well within one reply
constexpr int kReplyTooLong = 30; // a device's code for a reply longer than it can send
constexpr size_t kModuleListMax = 512;
constexpr uint32_t kFullSet = (1u << kChannelsPerModule) - 1;

int lowestClear(uint32_t bits, int limit) {
  for (int i = 0; i < limit; ++i)
    if (!(bits & (1u << i)))
      return i;
  return -1;
}
} // namespace

int16_t Library::listModules(int16_t device, std::vector<ListedModule> &modules) {
  // "DHW" lists every occupied slot. A device with so many that the list does not fit
  // one reply answers ERROR 30; it is then asked for ten slots at a time, which always
  // fit, and only the slots asked for are kept (a device that lists all slots whatever
  // it is asked gives each of them once).
  struct Range {
    std::string command;
    int first, last;
  };
  std::vector<Range> ranges{{"DHW", 0, kSlots - 1}};
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string reply;
    int16_t rc = router_.send(device, ranges[i].command, true);
    if (rc == 0)
      rc = router_.reply(reply, kModuleListMax);
    if (rc != 0)
      return rc;
    ModuleList list = listedModules(reply);
    if (i == 0 && list.error == kReplyTooLong) {
      for (int first = 0; first < kSlots; first += kSlotsAsked)
        ranges.push_back({"DHW " + std::to_string(first) + "-" + std::to_string(first + kSlotsAsked - 1), first,
                          first + kSlotsAsked - 1});
      continue;
    }
    // A device that answers with an error, or with something that is no module list,
    // is not guessed at: its modules could be taken for monitor modules and removed.
    if (list.error != 0 || !list.whole)
      return QVS_DEVICE_ERROR;
    for (const ListedModule &module : list.modules)
      if (module.slot >= ranges[i].first && module.slot <= ranges[i].last)
        modules.push_back(module);
  }
  return 0;
}

int16_t Library::allocateMonitor(int16_t device, int16_t &channel) {
  if (device < 0 || device >= kMonitorDevices)
    return QVS_NO_MONITOR_ROOM;
  MonitorAllocation &a = t_.allocations[device];
  if (a.firstModule == -1) {
    std::vector<ListedModule> modules;
    if (int16_t rc = listModules(device, modules); rc != 0)
      return rc;
    int lastOther = 0;
    for (const ListedModule &module : modules) {
      if (module.type.size() >= 7 && equalsNoCase(module.type.substr(0, 7), "Monitor")) {
        if (int16_t sent = router_.send(device, "CHW " + std::to_string(module.slot) + " NONE", false); sent != 0)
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
  if (int16_t rc = router_.send(device, "CHW " + std::to_string(a.firstModule + m) + " Monitor", false); rc != 0)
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
  router_.send(device, "DEF " + reference(device, channel) + " E=0 N=", false);
  if (a.channels[m] == 0 && (a.modules & (1u << m))) {
    router_.send(device, "CHW " + std::to_string(a.firstModule + m) + " NONE", false);
    a.modules &= ~(1u << m);
  }
}

} // namespace qvl::setup
