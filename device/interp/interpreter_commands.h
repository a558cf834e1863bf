// HELP, COMMENT, ERRORS and REPORT: the commands of the interpreter itself.
#pragma once

#include <vector>

#include "device/interp/dispatch.h"

namespace qvl::dev {

int16_t helpCommand(Interpreter &, int mode, int arguments, Words &words);
int16_t commentCommand(Interpreter &, int mode, int arguments, Words &words);
int16_t errorsCommand(Interpreter &, int mode, int arguments, Words &words);
int16_t reportCommand(Interpreter &, int mode, int arguments, Words &words);

// The interpreter's entries for the command table, bound to interp.
std::vector<CommandEntry> interpreterCommands(Interpreter &interp);

} // namespace qvl::dev
