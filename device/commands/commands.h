// The device's own commands (see dispatch.h for the contract), and the command table
// put together from the entries each subsystem registers.
#pragma once

#include <vector>

#include "device/interp/dispatch.h"

namespace qvl::dev {

class ChannelDevice;

// Options.
int16_t coptionsCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t doptionsCommand(ChannelDevice &, int mode, int arguments, Words &words);

// Hardware and configuration.
int16_t chwCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t dhwCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t listCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t cconfigCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t dconfigCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t escapeCommand(ChannelDevice &, int mode, int arguments, Words &words);

// Channel supervision.
int16_t zeroCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t limitsCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t alarmsCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t monitorsCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t bstreamCommand(ChannelDevice &, int mode, int arguments, Words &words);

// Every command of the device: the interpreter's, the channels' and these, in keyword
// order (the search order and the order of HELP's list).
std::vector<CommandEntry> commandTable(ChannelDevice &device);

} // namespace qvl::dev
