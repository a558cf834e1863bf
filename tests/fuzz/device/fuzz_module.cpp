/*
 * Sets up the module types the interpreter fuzz target runs with, and traps on any broken
 * invariant of the device's name list and monitor list. installModules resets the shared probe
 * state and places Probe, Monitor and Silent types in fixed slots before building the module
 * table. checkInvariants walks the name list, then checkMonitors cross-checks every monitor link
 * against the channel table, the hold counts, the first watchers and the loop slots. The
 * interpreter target calls checkInvariants after each command line and again after each background
 * pass.
 */
#include "fuzz_module.h"

#include "device/channels/channel_device.h"
#include "device/channels/modules.h"
#include "device/monitor/monitor.h"
#include "device/monitor/pid.h"
#include "platform/ini.h"
#include "tests/support/probe_module.h"

namespace qvl::fuzz {

void installModules(dev::ChannelDevice &device) {
  // The probe state is static so that it outlives this call; reassigning it on every call keeps
  // one fuzz input's probe state out of the next.
  static test::ProbeState probe;
  probe = test::ProbeState{};
  device.moduleList[1] = "Probe";
  device.moduleList[2] = "Probe";
  device.moduleList[4] = "Monitor";
  device.moduleList[5] = "Silent";
  dev::startModuleTable(device, {}, {dev::monitorType(), test::probeType(probe), test::silentType()}, "fuzz");
}

namespace {

void checkMonitors(dev::ChannelDevice &device) {
  using dev::kNoChannel;
  // Any code other than "P " from the list check traps.
  for (const std::string &code : dev::checkMonitorList(device))
    if (code != "P ")
      __builtin_trap();
  const dev::MonitorState &state = qvl::dev::monitorState(device);
  // The cursor must be null or point at a link that is in the list.
  bool cursorFound = state.cursor == nullptr;
  for (const dev::MonitorLink *l = state.head; l != nullptr; l = l->next) {
    cursorFound = cursorFound || l == state.cursor;
    // Links are strictly ordered by input, then by channel: (3,5) then (4,1) passes, while (3,5)
    // then (3,5) traps.
    if (l->next != nullptr &&
        (l->input > l->next->input || (l->input == l->next->input && l->channel >= l->next->channel)))
      __builtin_trap();
    // A holding link must be raised and its record must not be of kind 'P'.
    if (l->holding && (!l->raised || l->record->kind == 'P'))
      __builtin_trap();
  }
  if (!cursorFound)
    __builtin_trap();
  dev::ChannelTable &table = device.channels;
  for (uint16_t c = table.first(); c != kNoChannel; c = table.next(c)) {
    dev::ChannelRecord &r = *table.record(c);
    bool monitor = table.typeOf(c).code == dev::kMonitorTypeCode;
    // Holds: exactly the links that hold this channel.
    unsigned holders = 0;
    const dev::MonitorLink *firstWatcher = nullptr;
    const dev::MonitorLink *own = nullptr;
    // Since the list is sorted by input, the first link with input c is the watcher with the
    // lowest channel.
    for (const dev::MonitorLink *l = state.head; l != nullptr; l = l->next) {
      if (l->holding && l->output == c)
        ++holders;
      if (firstWatcher == nullptr && static_cast<uint16_t>(l->input) == c)
        firstWatcher = l;
      // A channel may own at most one link.
      if (static_cast<uint16_t>(l->channel) == c) {
        if (own != nullptr)
          __builtin_trap();
        own = l;
      }
    }
    if (state.holds(c) != holders)
      __builtin_trap();
    if (monitor) {
      bool linked = r.enabled == '1' && static_cast<uint16_t>(r.inputChannel) != kNoChannel;
      // A monitor owns a link exactly when it is enabled and has an input channel, its typeState
      // is that link, and the state reports no first watcher for it.
      if ((own != nullptr) != linked || r.typeState != own || state.firstWatcher(c) != nullptr)
        __builtin_trap();
      // A monitor has a loop slot exactly when its kind is 'P'.
      int slot = dev::ownedLoop(device, c);
      if ((slot >= 0) != (r.kind == 'P'))
        __builtin_trap();
    } else {
      // A plain channel owns no link, has no typeState, and the state's first watcher matches the
      // scan above.
      if (own != nullptr || r.typeState != nullptr || state.firstWatcher(c) != firstWatcher)
        __builtin_trap();
    }
  }
  // Each used loop slot belongs to an existing monitor channel of kind 'P'.
  for (const dev::LoopSlot &slot : state.loops) {
    if (slot.owner == kNoChannel)
      continue;
    const dev::ChannelRecord *r = table.record(slot.owner);
    if (r == nullptr || table.typeOf(slot.owner).code != dev::kMonitorTypeCode || r->kind != 'P')
      __builtin_trap();
  }
}

} // namespace

void checkInvariants(dev::ChannelDevice &device) {
  // The name list stays sorted without regard to case, without duplicates, and names
  // only channels that exist.
  const auto &names = device.names.entries();
  for (size_t i = 0; i < names.size(); ++i) {
    // A result of zero traps as well, so names equal apart from case count as duplicates.
    if (i > 0 && compareNoCase(names[i - 1].name, names[i].name) >= 0)
      __builtin_trap();
    if (!device.channels.exists(names[i].channel))
      __builtin_trap();
  }
  checkMonitors(device);
}

} // namespace qvl::fuzz
