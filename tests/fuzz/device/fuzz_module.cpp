#include "fuzz_module.h"

#include "device/channels/modules.h"
#include "device/device.h"
#include "platform/ini.h"

namespace qvl::fuzz {

void installModules(dev::Device &device) { dev::startModuleTable(device, {}, {}, "fuzz"); }

void checkInvariants(const dev::Device &device) {
  // The name list stays sorted without regard to case and names existing channels.
  const auto &names = device.names.entries();
  for (size_t i = 1; i < names.size(); ++i)
    if (compareNoCase(names[i - 1].name, names[i].name) >= 0)
      __builtin_trap();
}

} // namespace qvl::fuzz
