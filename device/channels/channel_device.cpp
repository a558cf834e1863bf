#include "device/channels/channel_device.h"

namespace qvl::dev {

void startChannels(ChannelDevice &device) {
  startInterpreter(device);
  device.prefix = "0";
  device.names.clear();
  device.services.clear();
  // Type states (monitor links) point into the records, so they go first.
  device.typeStates.clear();
  for (ModuleSlot &slot : device.channels.slots)
    slot = ModuleSlot{};
}

} // namespace qvl::dev
