// The Monitor module type: channels that watch another channel of the device as high
// or low alarms, on/off controllers or PID controllers, and drive an output channel.
// The links live in the device's monitor list (device/monitor/monitor_link.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/channels/module_type.h"
#include "device/monitor/monitor_link.h"

namespace qvl::dev {

class ChannelDevice;

// The type record: "Monitor", 20 channels, the monitor type code, with the hooks for
// AREAD of watched channels and for CHW.
ModuleType monitorType();

// One step of the background scan: the cursor's link is evaluated on every (R+1)-th
// visit, then the cursor moves on.
void monitorScanStep(ChannelDevice &device);

// A high or low alarm is tripped.
bool tripped(const MonitorLink &link);

// The output channel of a monitor channel's record (W), or kNoChannel.
uint16_t monitorOutput(const ChannelDevice &device, int16_t monitorChannel);

// The consistency check of the monitor list: one code per link ("P " when it passes,
// "F1 " to "F11 " for the first test it fails).
std::vector<std::string> checkMonitorList(ChannelDevice &device);

} // namespace qvl::dev
