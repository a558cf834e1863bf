#include "fuzz_module.h"

#include "device/channels/modules.h"
#include "device/device.h"
#include "platform/ini.h"
#include "tests/support/probe_module.h"

namespace qvl::fuzz {

void installModules(dev::Device &device) {
  static test::ProbeState probe;
  probe = test::ProbeState{};
  device.moduleList[1] = "Probe";
  device.moduleList[2] = "Probe";
  device.moduleList[5] = "Silent";
  dev::startModuleTable(device, {}, {test::probeType(probe), test::silentType()}, "fuzz");
}

void checkInvariants(const dev::Device &device) {
  // The name list stays sorted without regard to case, without duplicates, and names
  // only channels that exist.
  const auto &names = device.names.entries();
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0 && compareNoCase(names[i - 1].name, names[i].name) >= 0)
      __builtin_trap();
    if (!device.channels.exists(names[i].channel))
      __builtin_trap();
  }
  if (device.captureState != 0)
    __builtin_trap();
}

} // namespace qvl::fuzz
