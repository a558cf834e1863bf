/*
 * Builds the channel core around the given clock and fills its command table from that same core.
 */
#include "device/device.h"

#include "device/channels/channel_device.h"
#include "device/commands/commands.h"

namespace qvl::dev {

Device::Device(Clock &clock) : core_(std::make_unique<ChannelDevice>(clock)) { core_->commands = commandTable(*core_); }

Device::~Device() = default;

} // namespace qvl::dev
