// Every command handler of the device, by subsystem (see dispatch.h for the contract).
#pragma once

#include "device/interp/dispatch.h"

namespace qvl::dev {

// The interpreter itself.
int16_t helpCommand(Device &, int mode, int arguments, Words &words);
int16_t commentCommand(Device &, int mode, int arguments, Words &words);
int16_t errorsCommand(Device &, int mode, int arguments, Words &words);
int16_t reportCommand(Device &, int mode, int arguments, Words &words);

// Options.
int16_t coptionsCommand(Device &, int mode, int arguments, Words &words);
int16_t doptionsCommand(Device &, int mode, int arguments, Words &words);

// Channels.
int16_t defineCommand(Device &, int mode, int arguments, Words &words);
int16_t showCommand(Device &, int mode, int arguments, Words &words);
int16_t describeCommand(Device &, int mode, int arguments, Words &words);
int16_t clearCommand(Device &, int mode, int arguments, Words &words);
int16_t readCommand(Device &, int mode, int arguments, Words &words); // READ and AREAD
int16_t writeCommand(Device &, int mode, int arguments, Words &words);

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

} // namespace qvl::dev
