/*
 * Binds each channel command handler to the device under its three-letter command word.
 * readCommand serves both ARE and REA, so AREAD and READ share one handler.
 */
#include "device/channels/channel_commands.h"

namespace qvl::dev {

std::vector<CommandEntry> channelCommands(ChannelDevice &device) {
  return {bindCommand<readCommand>("ARE", device),   bindCommand<clearCommand>("CLE", device),
          bindCommand<defineCommand>("DEF", device), bindCommand<describeCommand>("DES", device),
          bindCommand<readCommand>("REA", device),   bindCommand<showCommand>("SHO", device),
          bindCommand<writeCommand>("WRI", device)};
}

} // namespace qvl::dev
