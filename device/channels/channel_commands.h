// The commands on channels: DEFINE, SHOW, DESCRIBE, CLEAR, READ and AREAD, WRITE.
#pragma once

#include <vector>

#include "device/interp/dispatch.h"

namespace qvl::dev {

class ChannelDevice;

int16_t defineCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t showCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t describeCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t clearCommand(ChannelDevice &, int mode, int arguments, Words &words);
int16_t readCommand(ChannelDevice &, int mode, int arguments, Words &words); // READ and AREAD
int16_t writeCommand(ChannelDevice &, int mode, int arguments, Words &words);

// The channel commands' entries for the command table, bound to device.
std::vector<CommandEntry> channelCommands(ChannelDevice &device);

} // namespace qvl::dev
