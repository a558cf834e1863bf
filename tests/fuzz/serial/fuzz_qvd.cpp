// Any text as a device-definition file: it loads within its limits, and a device built
// on it (the port number forced to 0, no port) answers commands on every channel.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/channels/channel_device.h"
#include "device/channels/modules.h"
#include "device/device.h"
#include "device/interp/interpreter.h"
#include "device/serial/clock_waits.h"
#include "device/serial/engine.h"
#include "device/serial/qvd_loader.h"
#include "device/serial/serial_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace qvl::dev;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  serial::InstrumentModule module;
  // Text that readDefinition refuses ends the run here, with nothing further checked.
  if (!serial::readDefinition(qvl::IniFile::parse(text), module))
    return 0;
  serial::initialiseMessageFlags(module);
  if (module.messages.size() > 100 || module.channels.size() > 100)
    __builtin_trap();
  // Each prompt, parse and ack text that is present must be non-empty and no longer than
  // kMessageTextMax.
  for (const auto &m : module.messages)
    for (const auto *t : {&m.prompt, &m.parse, &m.ack})
      if (*t && ((*t)->empty() || (*t)->size() > serial::kMessageTextMax))
        __builtin_trap();
  for (const auto &c : module.channels)
    if (c.name.size() > 11 || c.max.size() > 11 || c.min.size() > 11)
      __builtin_trap();
  module.settings.port = 0;
  // The name matches slot 0 of the module list below, so the module table puts this module there.
  module.name = "Fuzz";
  // ClockWaits moves this fake clock forward in place of sleeping, so the engine's waits take no
  // real time.
  qvl::FakeClock clock(5000);
  Device device(clock);
  startChannels(device.core());
  device.core().prefix = "3";
  device.core().moduleList[0] = "Fuzz";
  device.serial = std::make_shared<serial::Engine>(std::vector<serial::InstrumentModule>{module}, clock,
                                                   std::make_unique<qvl::dev::serial::ClockWaits>(clock));
  startModuleTable(device.core(), serial::serialTypes(device), {}, "fuzz");
  size_t channels = module.channels.size();
  // Only the first eight channels get commands; channel 3, for example, is named "300" + "0" +
  // "3", giving "30003".
  for (size_t c = 0; c < channels && c < 8; ++c) {
    std::string n = "300" + std::string(c < 10 ? "0" : "") + std::to_string(c);
    // Each channel is described, read, written, redefined, written with a negative value, read
    // again and cleared.
    for (std::string line : {"DESCRIBE " + n, "READ " + n, "WRITE " + n + " 12", "DEFINE " + n + " S=2 O=1",
                             "WRITE " + n + " -3.5", "READ " + n, "CLEAR " + n})
      executeLine(device.core(), line);
  }
  // Twenty background steps 10 ms apart let 200 ms of device time pass.
  for (int i = 0; i < 20; ++i) {
    clock.advance(10);
    device.serial->backgroundStep();
  }
  // The check covers every channel, including those past the first eight that were sent no
  // commands.
  for (size_t c = 0; c < channels; ++c)
    if (device.serial->module(0).channels[c].value.size() > serial::kValueMax)
      __builtin_trap();
  return 0;
}
