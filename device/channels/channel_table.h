// The 30 module slots and the channels they hold, and the module type table they refer
// to. A slot holds the index of its type in the table and, for a type with channels,
// one record per channel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "device/channels/channel.h"
#include "device/channels/module_type.h"

namespace qvl::dev {

constexpr int kModuleSlots = 30;

struct ModuleSlot {
  uint16_t type = 0; // index in the module type table; 0 is the empty type
  std::vector<ChannelRecord> records; // empty when the type has no channels
};

class ChannelTable {
public:
  // The module type table: built once at start-up, index 0 the empty type.
  std::vector<ModuleType> types{ModuleType{}};
  std::array<ModuleSlot, kModuleSlots> slots;

  const ModuleType &typeOfSlot(int slot) const { return types[slots[static_cast<size_t>(slot)].type]; }
  // Channel number arithmetic on signed values: negative numbers are not channels.
  bool exists(int channel) const;
  ChannelRecord *record(int channel);
  const ModuleType &typeOf(uint16_t channel) const { return typeOfSlot(channel / 100); }
  // The next existing channel after channel, or kNoChannel.
  uint16_t next(uint16_t channel) const;
  // The first existing channel, or kNoChannel.
  uint16_t first() const;

  // Index of the first type with that code; nullopt-like: returns -1 when none.
  int findCode(uint16_t code) const;
  // Index of the first type with that name (any case); -1 when none.
  int findName(std::string_view name) const;
};

} // namespace qvl::dev
