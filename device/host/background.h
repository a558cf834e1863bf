// What the host asks of the channel database: start the module types and channels,
// give them background time, and shut every channel down when the device closes.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::dev {

class Device;

// Starts the serial module types and the module table. < 0: the module types could not
// be started (the device cannot run); > 0: the last channel-creation error; 0: success.
int16_t startModules(Device &device, const std::string &iniPath, const std::string &title);

// One background pass: one monitor scan step and one module service step.
void backgroundPass(Device &device);

// Whether a background pass has anything to do: a monitor channel to scan or a channel
// on the module service list (background serial modules, with their step-wise
// exchanges and pending writes, are served from there).
bool backgroundWork(const Device &device);

// Sends the reset request to every existing channel in ascending order, then closes
// the serial ports.
void shutdownChannels(Device &device);

} // namespace qvl::dev
