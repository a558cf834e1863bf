// One QVL device's whole state. A test creates as many as it likes; the host owns one.
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/channels/channel_table.h"
#include "device/channels/names.h"
#include "device/channels/service_list.h"
#include "device/interp/dispatch.h"
#include "device/interp/reply.h"
#include "device/interp/settings.h"
#include "platform/clock.h"

namespace qvl::dev {

namespace serial {
class Engine;
}


class Device {
public:
  // Starts with every command of the device in its command table.
  explicit Device(Clock &clock = SystemClock::instance());
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  int16_t number = 0;
  // The text that begins full channel numbers: the device number for devices 0 to 99,
  // "0" otherwise; CCONFIG FI may change it (one character at most, or empty).
  std::string prefix = "0";
  // Module type name of each slot as QVL.INI lists it (at most 11 characters).
  std::array<std::string, kModuleSlots> moduleList;

  Options options;
  Outcomes outcomes;
  Settings settings;
  Reply reply;
  ChannelTable channels;
  NameList names;
  ServiceList services;
  // Every command the device knows, in search order.
  std::vector<CommandEntry> commands;
  // What module types keep for the whole device, by type code (the Monitor type: its
  // list of links and the PID loop slots).
  std::map<uint16_t, std::unique_ptr<TypeState>> typeStates;
  // Module types built into the program, placed after the serial types.
  std::vector<ModuleType> builtInTypes;
  // The polling engine of the device's serial instruments; null until start-up loads them.
  std::shared_ptr<serial::Engine> serial;

  Clock &clock;
};

} // namespace qvl::dev
