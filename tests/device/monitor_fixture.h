// A device of the test's own with a Monitor module in slot 4 (channels 400 to 419, full
// numbers 30400 …) beside the Probe modules of slots 1 and 2.
#pragma once

#include <string>

#include "device/monitor/monitor.h"
#include "tests/device/device_fixture.h"

namespace qvl::test {

class Plant : public DeviceRun {
public:
  Plant() { (*this)("CHW 4 Monitor"); }
  // The value a Probe channel reads from now on.
  void set(uint16_t channel, const std::string &value) { probe.values[channel] = value; }
  const std::string &written(uint16_t channel) { return probe.written[channel]; }
  int hold(uint16_t channel) { return qvl::dev::monitorState(device.core()).holds(channel); }
  // The Check escape's reply, echo or not.
  std::string check() {
    bool echo = device.core().options.echo;
    device.core().options.echo = false;
    std::string reply = (*this)("ESCAPE 30400 Check");
    device.core().options.echo = echo;
    return reply;
  }
  // Evaluations of a watched Probe channel so far (reads with the evaluate-only code).
  int evaluations() const {
    int n = 0;
    for (uint16_t code : probe.readCodes)
      n += code == dev::readcode::kEvaluateOnly ? 1 : 0;
    return n;
  }
};

} // namespace qvl::test
