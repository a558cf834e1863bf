// The serial module types: one per loaded definition file, all sharing the operations
// here, which pass values between the channel database and the polling engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/channels/module_type.h"

namespace qvl::dev {
class Device;
}

namespace qvl::dev::serial {

class Engine;

// The module type of module m (type code m + 1; the operations find their module
// through it, so the type serves in whatever slot it is placed). The operations reach
// the engine through engine, the device's holder of it, which must outlive the type.
ModuleType serialType(const std::string &name, uint16_t channels, int m, const std::shared_ptr<Engine> &engine);

// Device start-up: loads the definition files QVL.INI names for the device, installs the
// engine in the device, fills the handler texts, and returns the module types in module
// order. Never fails: without a loadable file the list is empty.
std::vector<ModuleType> startSerial(Device &device, const std::string &iniPath);

// The module types of an engine already installed in the device (tests build engines
// of their own).
std::vector<ModuleType> serialTypes(Device &device);

} // namespace qvl::dev::serial
