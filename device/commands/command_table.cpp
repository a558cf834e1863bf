#include <algorithm>
#include <cstring>

#include "device/channels/channel_commands.h"
#include "device/commands/commands.h"
#include "device/interp/interpreter_commands.h"

namespace qvl::dev {

namespace {
constexpr CommandEntry kEntries[] = {
    {"ALA", alarmsCommand},  {"BST", bstreamCommand},  {"CCO", cconfigCommand}, {"CHW", chwCommand},
    {"COP", coptionsCommand}, {"DCO", dconfigCommand}, {"DHW", dhwCommand},     {"DOP", doptionsCommand},
    {"ESC", escapeCommand},  {"LIM", limitsCommand},   {"LIS", listCommand},    {"MON", monitorsCommand},
    {"ZER", zeroCommand},
};
} // namespace

std::vector<CommandEntry> commandTable() {
  std::vector<CommandEntry> table;
  for (std::span<const CommandEntry> part : {interpreterCommands(), channelCommands(), std::span<const CommandEntry>(kEntries)})
    table.insert(table.end(), part.begin(), part.end());
  std::sort(table.begin(), table.end(),
            [](const CommandEntry &a, const CommandEntry &b) { return std::strcmp(a.keyword, b.keyword) < 0; });
  return table;
}

} // namespace qvl::dev
