#include "device/device.h"

#include "device/commands/commands.h"

namespace qvl::dev {

Device::Device(Clock &clock) : commands(commandTable()), clock(clock) {}

} // namespace qvl::dev
