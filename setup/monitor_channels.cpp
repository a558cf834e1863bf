// Monitor channels that the library allocates on devices: its own monitor modules,
// found or made with DHW and CHW, and the channel sets in the shared table that every
// process allocates from.
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/ini.h"
#include "setup/library.h"
#include "setup/setup_file.h"

namespace qvl::setup {

namespace {
constexpr int kChannelsPerModule = 20;
constexpr uint32_t kFullSet = (1u << kChannelsPerModule) - 1;

int lowestClear(uint32_t bits, int limit) {
  for (int i = 0; i < limit; ++i)
    if (!(bits & (1u << i)))
      return i;
  return -1;
}
} // namespace

int16_t Library::allocateMonitor(int16_t device, int16_t &channel) {
  if (device < 0 || device >= kMonitorDevices)
    return QVS_NO_MONITOR_ROOM;
  MonitorAllocation &a = t_.allocations[device];
  if (a.firstModule == -1) {
    std::string reply;
    int16_t rc = router_.send(device, "DHW", true);
    if (rc == 0)
      rc = router_.reply(reply, 512);
    if (rc != 0)
      return rc;
    // Groups of four words: module, type, version, channel count ("DHW" echo words
    // are not part of a group).
    std::istringstream words(reply);
    std::vector<std::string> tokens;
    for (std::string w; words >> w;)
      if (w != "DHW")
        tokens.push_back(w);
    int lastOther = 0;
    for (size_t g = 0; g + 1 < tokens.size(); g += 4) {
      int module = std::atoi(tokens[g].c_str());
      if (tokens[g + 1].size() >= 7 && equalsNoCase(tokens[g + 1].substr(0, 7), "Monitor")) {
        if (int16_t sent = router_.send(device, "CHW " + std::to_string(module) + " NONE", false); sent != 0)
          return sent;
      } else {
        lastOther = module;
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
  if (m < 0 || a.firstModule + m >= 30)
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
