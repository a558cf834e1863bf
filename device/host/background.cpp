#include "device/host/background.h"

#include "device/channels/modules.h"
#include "device/device.h"
#include "device/monitor/monitor.h"
#include "device/serial/engine.h"
#include "device/serial/serial_module.h"

namespace qvl::dev {

int16_t startModules(Device &device, const std::string &iniPath, const std::string &title) {
  return startModuleTable(device, serial::startSerial(device, iniPath), device.builtInTypes, title);
}

void backgroundPass(Device &device) {
  monitorScanStep(device);
  device.services.step(device);
}

bool backgroundWork(const Device &device) {
  for (const auto &[code, state] : device.typeStates)
    if (state->busy())
      return true;
  return device.services.size() != 0;
}

void shutdownChannels(Device &device) {
  ChannelTable &table = device.channels;
  for (uint16_t channel = table.first(); channel != kNoChannel; channel = table.next(channel)) {
    const ModuleType &type = table.typeOf(channel);
    if (type.ops.control == nullptr)
      continue;
    ControlRequest reset;
    reset.code = request::kReset;
    type.ops.control(device, type, channel, table.record(channel), reset);
  }
  // The resets may still have sent (a monitor giving back a held serial output); then
  // the ports are given back before the device unregisters, so that a device started
  // in its place finds them free.
  if (device.serial)
    device.serial->closePorts();
}

} // namespace qvl::dev
