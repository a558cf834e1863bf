// A device of the test's own (number 3 unless asked otherwise) with Probe modules in
// slots 1 and 2 and a Silent module in slot 5; the types are Monitor, Probe, Silent as
// in the test device program, so CHW can give a slot the Monitor type.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/channels/channel_device.h"
#include "device/channels/modules.h"
#include "device/device.h"
#include "device/interp/interpreter.h"
#include "device/interp/reply.h"
#include "device/monitor/monitor.h"
#include "tests/support/probe_module.h"

namespace qvl::test {

class DeviceRun {
public:
  explicit DeviceRun(int16_t number = 3) {
    dev::startChannels(device.core());
    device.number = number;
    device.core().prefix = number >= 0 && number < 100 ? std::to_string(number) : "0";
    device.core().moduleList[1] = "Probe";
    device.core().moduleList[2] = "probe";
    device.core().moduleList[5] = "Silent";
    dev::startModuleTable(device.core(), {}, {dev::monitorType(), probeType(probe), silentType()}, "test");
  }
  // The reply of the line.
  std::string operator()(const std::string &line) {
    dev::executeLine(device.core(), line);
    return device.core().reply.text();
  }
  int16_t last() const { return device.core().outcomes.last; }

  ProbeState probe;
  FakeClock clock;
  dev::Device device{clock};
};

struct Case {
  std::vector<std::string> before; // lines run first
  std::string line;
  std::string reply;
  int16_t outcome; // last outcome after the line
};

// Runs each case on a fresh device: the lines before, then the line, whose reply and
// outcome must match.
inline void runCases(const std::vector<Case> &cases, int16_t number = 3) {
  for (const Case &c : cases) {
    SCOPED_TRACE("line: " + c.line);
    DeviceRun run(number);
    for (const std::string &b : c.before)
      run(b);
    EXPECT_EQ(run(c.line), c.reply);
    EXPECT_EQ(run.last(), c.outcome);
  }
}

} // namespace qvl::test
