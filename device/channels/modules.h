// Module start-up: the module type table, the slots' types from the module list, and
// the creation of a module's channels (also used when CHW replaces a module).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/channels/module_type.h"

namespace qvl::dev {

class ChannelDevice;

// Builds the type table (the empty type, the serial types in the order given, then the
// built-in types) and gives every slot the type its module-list name names, creating
// its channels. A name that names no type shows kMsgUnknownModule (captioned title) and
// leaves the slot empty. Returns the last non-zero creation result, or 0.
int16_t startModuleTable(ChannelDevice &device, std::vector<ModuleType> serialTypes, std::vector<ModuleType> builtIns,
                         const std::string &title);

// Creates the channels of a slot for the type it holds; the last non-zero result of
// create, or 0.
int16_t createChannels(ChannelDevice &device, int slot);

// Resets every channel of a slot (control request 6), removes their names, and frees
// the records: the slot is then empty of channels.
void releaseChannels(ChannelDevice &device, int slot);

} // namespace qvl::dev
