// The driver's request handling: DeviceIoControl with its I/O control codes, the request
// and reply packets, the four operations and the status bytes.
// One object is one loaded driver: settings and controller mode live here.
#pragma once

#include <cstdint>
#include <span>

#include "gpibcommon/protocol.h"
#include "ieeedrv/controller.h"
#include "ieeedrv/port_io.h"

namespace qvl::gpib {

struct DriverOptions {
  uint16_t base = tms9914::kDefaultBase;
  // Polls per unit of the time-out factor. 500 is the driver's constant; fuzzing uses a
  // smaller one so that inputs stay quick.
  uint32_t pollUnit = 500;
  // Polls after which a wait ends as a time-out while the time-out is off; 0 means the
  // longest budget the settings can give (factor 255 in long mode).
  uint32_t untimedPollLimit = 0;
};

struct IoctlResult {
  int32_t result;    // 0, or -1: the caller's DeviceIoControl fails
  uint32_t returned; // bytes written to the output buffer
};

class Driver {
public:
  explicit Driver(PortIo &io, DriverOptions options = {});

  // What loading the driver does: the card's initialisation and presence test.
  void load();

  // One DeviceIoControl: the request in `input`, the reply into `output` (its size is the
  // caller's output size). Never reads outside `input` nor writes outside `output`.
  IoctlResult deviceIoControl(uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output);

  const DriverSettings &settings() const { return settings_; }
  const Controller &controller() const { return controller_; }

private:
  struct Outcome {
    uint16_t status;
    uint16_t count;
  };
  Outcome writeCommands(std::span<const uint8_t> bytes);
  Outcome readStatus(std::span<uint8_t> out);
  Outcome writeData(std::span<const uint8_t> bytes);
  Outcome readData(std::span<uint8_t> out);
  uint8_t statusLines();

  DriverOptions options_;
  DriverSettings settings_;
  Controller controller_;
};

} // namespace qvl::gpib
