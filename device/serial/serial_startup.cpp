// The serial module's part of device start-up.
#include "device/channels/channel_device.h"
#include "device/device.h"
#include "device/serial/engine.h"
#include "device/serial/qvd_loader.h"
#include "device/serial/serial_module.h"
#include "platform/log.h"

namespace qvl::dev::serial {

// loadModules reports through show before the engine exists; the engine then gets the same sink
// for its own messages.
std::vector<ModuleType> startSerial(Device &device, const std::string &iniPath) {
  device.core().settings.handlerName = "SerQVL";
  device.core().settings.moduleVersion = "5.00";
  auto show = [](std::string_view title, std::string_view text) { log::message(title, text); };
  device.serial = std::make_shared<Engine>(loadModules(iniPath, device.number, show), device.core().clock);
  device.serial->showMessagesTo(show);
  // serialTypes reads device.serial, so it must come after the engine is installed above.
  return serialTypes(device);
}

} // namespace qvl::dev::serial
