// The device as its channels and module types see it: the interpreter they reply
// through, the channel table, the names, the module service list, what each module type
// keeps for the whole device, and the device prefix. Channel commands are bound to it,
// and every module type operation gets it; the serial engine and the device number are
// not in it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/channels/channel_table.h"
#include "device/channels/module_type.h"
#include "device/channels/names.h"
#include "device/channels/service_list.h"
#include "device/interp/interpreter.h"
#include "platform/clock.h"

namespace qvl::dev {

class ChannelDevice : public Interpreter {
public:
  explicit ChannelDevice(Clock &clock) : clock(clock) {}

  // The text that begins full channel numbers: the device number for devices 0 to 99,
  // "0" otherwise; CCONFIG FI may change it (one character at most, or empty).
  std::string prefix = "0";
  // Module type name of each slot as QVL.INI lists it (at most 11 characters).
  std::array<std::string, kModuleSlots> moduleList;

  ChannelTable channels;
  NameList names;
  ServiceList services;
  // What module types keep for the whole device, by type code (the Monitor type: its
  // list of links and the PID loop slots).
  std::map<uint16_t, std::unique_ptr<TypeState>> typeStates;

  // The clock of the module types (the PID step).
  Clock &clock;

  size_t nameCount() const override { return names.size(); }
};

// Puts the interpreter and the channel layer back to their initial state: options,
// outcome records, separators, prefix "0", no names, an empty service list, no type
// states and every slot empty.
void startChannels(ChannelDevice &device);

} // namespace qvl::dev
