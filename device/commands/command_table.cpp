/*
 * Builds the device's full command table from the interpreter's, the channels' and the device's
 * own entries, then sorts it by keyword. Each entry binds a handler to the device through
 * bindCommand under a three-letter keyword. Callers get a new vector on each call.
 */
#include <algorithm>
#include <cstring>

#include "device/channels/channel_commands.h"
#include "device/channels/channel_device.h"
#include "device/commands/commands.h"
#include "device/interp/interpreter_commands.h"

namespace qvl::dev {

namespace {
std::vector<CommandEntry> deviceCommands(ChannelDevice &d) {
  return {
      bindCommand<alarmsCommand>("ALA", d),   bindCommand<bstreamCommand>("BST", d),
      bindCommand<cconfigCommand>("CCO", d),  bindCommand<chwCommand>("CHW", d),
      bindCommand<coptionsCommand>("COP", d), bindCommand<dconfigCommand>("DCO", d),
      bindCommand<dhwCommand>("DHW", d),      bindCommand<doptionsCommand>("DOP", d),
      bindCommand<escapeCommand>("ESC", d),   bindCommand<limitsCommand>("LIM", d),
      bindCommand<listCommand>("LIS", d),     bindCommand<monitorsCommand>("MON", d),
      bindCommand<zeroCommand>("ZER", d),
  };
}
} // namespace

std::vector<CommandEntry> commandTable(ChannelDevice &device) {
  std::vector<CommandEntry> table = interpreterCommands(device);
  // The parts are appended in any order, because the sort below fixes the final order.
  for (const std::vector<CommandEntry> &part : {channelCommands(device), deviceCommands(device)})
    table.insert(table.end(), part.begin(), part.end());
  // strcmp gives plain byte order. std::sort is not stable, so entries sharing a keyword would end
  // in no fixed order.
  std::sort(table.begin(), table.end(),
            [](const CommandEntry &a, const CommandEntry &b) { return std::strcmp(a.keyword, b.keyword) < 0; });
  return table;
}

} // namespace qvl::dev
