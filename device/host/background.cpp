#include "device/host/background.h"

#include "device/channels/channel_device.h"
#include "device/channels/modules.h"
#include "device/device.h"
#include "device/monitor/monitor.h"
#include "device/serial/engine.h"
#include "device/serial/serial_module.h"

namespace qvl::dev {

int16_t startModules(Device &device, const std::string &iniPath, const std::string &title) {
  std::vector<ModuleType> serialTypes = serial::startSerial(device, iniPath);
  return startModuleTable(device.core(), std::move(serialTypes), device.builtInTypes, title);
}

void backgroundPass(Device &device) {
  ChannelDevice &core = device.core();
  monitorScanStep(core);
  core.services.step(core);
}

bool backgroundWork(const Device &device) {
  const ChannelDevice &core = device.core();
  for (const auto &[code, state] : core.typeStates)
    if (state->busy())
      return true;
  return core.services.size() != 0;
}

void shutdownChannels(Device &device) {
  ChannelDevice &core = device.core();
  ChannelTable &table = core.channels;
  for (uint16_t channel = table.first(); channel != kNoChannel; channel = table.next(channel)) {
    const ModuleType &type = table.typeOf(channel);
    if (type.ops.control == nullptr)
      continue;
    ControlRequest reset;
    reset.code = request::kReset;
    type.ops.control(core, type, channel, table.record(channel), reset);
  }
  // The resets may still have sent (a monitor giving back a held serial output); then
  // the ports are given back before the device unregisters, so that a device started
  // in its place finds them free.
  if (device.serial)
    device.serial->closePorts();
}

} // namespace qvl::dev
