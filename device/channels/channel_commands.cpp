#include "device/channels/channel_commands.h"

namespace qvl::dev {

namespace {
constexpr CommandEntry kEntries[] = {
    {"ARE", readCommand},     {"CLE", clearCommand}, {"DEF", defineCommand}, {"DES", describeCommand},
    {"REA", readCommand},     {"SHO", showCommand},  {"WRI", writeCommand},
};
} // namespace

std::span<const CommandEntry> channelCommands() { return kEntries; }

} // namespace qvl::dev
