// HELP, COMMENT, ERRORS and REPORT: the commands of the interpreter itself.
#pragma once

#include <span>

#include "device/interp/dispatch.h"

namespace qvl::dev {

int16_t helpCommand(Device &, int mode, int arguments, Words &words);
int16_t commentCommand(Device &, int mode, int arguments, Words &words);
int16_t errorsCommand(Device &, int mode, int arguments, Words &words);
int16_t reportCommand(Device &, int mode, int arguments, Words &words);

// The interpreter's entries for the command table.
std::span<const CommandEntry> interpreterCommands();

} // namespace qvl::dev
