// A device of the test's own, and a small module type for the channel database tests.
#pragma once

#include <string>
#include <vector>

#include "device/device.h"
#include "device/interp/interpreter.h"
#include "device/interp/reply.h"

namespace qvl::test {

// Runs command lines on a fresh device (number 3, prefix "3" unless changed).
class DeviceRun {
public:
  explicit DeviceRun(int16_t number = 3) {
    dev::startInterpreter(device);
    device.number = number;
    device.prefix = number >= 0 && number < 100 ? std::to_string(number) : "0";
  }
  // The reply of the line.
  std::string operator()(const std::string &line) {
    dev::executeLine(device, line);
    return device.reply.text();
  }
  int16_t last() const { return device.outcomes.last; }

  FakeClock clock;
  dev::Device device{clock};
};

} // namespace qvl::test
