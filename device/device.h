// One QVL device: the whole that start-up, the host and the commands that change
// modules see. Each layer below sees the device through an interface of its own: the
// interpreter through Interpreter (device/interp/interpreter.h), channels and module
// types through ChannelDevice (device/channels/channel_device.h), which the device holds
// as core(). A test creates as many devices as it likes; the host owns one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/clock.h"

namespace qvl::dev {

class ChannelDevice;
struct ModuleType;

namespace serial {
class Engine;
}

class Device {
public:
  // Starts with every command of the device in its command table.
  explicit Device(Clock &clock = SystemClock::instance());
  ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  int16_t number = 0;
  // The polling engine of the device's serial instruments; null until start-up loads
  // them. The serial module types reach it through this member, so it may be replaced.
  std::shared_ptr<serial::Engine> serial;
  // Module types built into the program, placed after the serial types at start-up.
  std::vector<ModuleType> builtInTypes;

  // The interpreter, the channels and the module types' state.
  ChannelDevice &core() { return *core_; }
  const ChannelDevice &core() const { return *core_; }

private:
  // Declared after serial: the channels go before the engine their types reach.
  std::unique_ptr<ChannelDevice> core_;
};

} // namespace qvl::dev
