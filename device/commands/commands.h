// The device's own commands (see dispatch.h for the contract), and the command table
// put together from the entries each subsystem registers.
#pragma once

#include <vector>

#include "device/interp/dispatch.h"

namespace qvl::dev {

// Options.
int16_t coptionsCommand(Device &, int mode, int arguments, Words &words);
int16_t doptionsCommand(Device &, int mode, int arguments, Words &words);

// Hardware and configuration.
int16_t chwCommand(Device &, int mode, int arguments, Words &words);
int16_t dhwCommand(Device &, int mode, int arguments, Words &words);
int16_t listCommand(Device &, int mode, int arguments, Words &words);
int16_t cconfigCommand(Device &, int mode, int arguments, Words &words);
int16_t dconfigCommand(Device &, int mode, int arguments, Words &words);
int16_t escapeCommand(Device &, int mode, int arguments, Words &words);

// Channel supervision.
int16_t zeroCommand(Device &, int mode, int arguments, Words &words);
int16_t limitsCommand(Device &, int mode, int arguments, Words &words);
int16_t alarmsCommand(Device &, int mode, int arguments, Words &words);
int16_t monitorsCommand(Device &, int mode, int arguments, Words &words);
int16_t bstreamCommand(Device &, int mode, int arguments, Words &words);

// Every command of the device: the interpreter's, the channels' and these, in keyword
// order (the search order and the order of HELP's list).
std::vector<CommandEntry> commandTable();

} // namespace qvl::dev
