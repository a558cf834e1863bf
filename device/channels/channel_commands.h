// The commands on channels: DEFINE, SHOW, DESCRIBE, CLEAR, READ and AREAD, WRITE.
#pragma once

#include <span>

#include "device/interp/dispatch.h"

namespace qvl::dev {

int16_t defineCommand(Device &, int mode, int arguments, Words &words);
int16_t showCommand(Device &, int mode, int arguments, Words &words);
int16_t describeCommand(Device &, int mode, int arguments, Words &words);
int16_t clearCommand(Device &, int mode, int arguments, Words &words);
int16_t readCommand(Device &, int mode, int arguments, Words &words); // READ and AREAD
int16_t writeCommand(Device &, int mode, int arguments, Words &words);

// The channel commands' entries for the command table.
std::span<const CommandEntry> channelCommands();

} // namespace qvl::dev
