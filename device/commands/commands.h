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

} // namespace qvl::dev
