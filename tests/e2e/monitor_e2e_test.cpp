// A small plant through the router: Probe channels as inputs and outputs, alarms and
// controllers of a Monitor module that the device's background pass keeps scanning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using qvl::test::ask;
using qvl::test::buildPath;
using qvl::test::RouterFixture;

std::string plant(int device) {
  return "[Device" + std::to_string(device) + "]\nProgram=" + buildPath("bin/test_serqvl") +
         "\nModule1=Probe\nModule2=Probe\nModule4=Monitor\nModule5=Silent\n";
}

class Plant : public ::testing::Test {
protected:
  std::string operator()(const std::string &line) { return ask(router.socket(), 3, line); }
  void play(const std::vector<std::pair<std::string, std::string>> &steps) {
    for (const auto &[line, reply] : steps)
      EXPECT_EQ((*this)(line), reply) << line;
  }
  // Asks the line until its reply satisfies done: every answer is one more round of the
  // device's main loop, and so of its background pass. The last reply.
  std::string until(const std::string &line, const std::function<bool(const std::string &)> &done) {
    std::string reply;
    for (int i = 0; i < 100000; ++i) {
      reply = (*this)(line);
      if (done(reply))
        break;
    }
    return reply;
  }
  std::string until(const std::string &line, const std::string &wanted) {
    return until(line, [&](const std::string &r) { return r == wanted; });
  }

  RouterFixture router{plant(3)};
};

TEST_F(Plant, AlarmsTripAndClearThroughTheScanAndTheAlarmRead) {
  // The input stands at 20 before the alarms exist: a scan between the definitions
  // would otherwise find it at 0 and trip the low alarm first.
  play({
      {"WRITE 30100 20", " "},
      {"DEFINE 30400 T=H S=10 O=5 C=30100 W=30101 E=1 R=0 N=HOT", " "},
      {"DEFINE 30401 T=L S=0 O=2 D=L C=30100 W=30102 E=1 R=0", " "},
  });
  EXPECT_EQ(until("ALARMS T", "1"), "1") << "the background scan trips the high alarm";
  play({
      {"READ 30101", "1"},
      {"ALARMS N", "HOT"},
      {"ALARMS C", "30100"},
      {"MONITORS 30100", "30100 30400 30101 30100 30401 30102"},
      {"WRITE 30100 -1", " "},
      {"AREAD 30100", "-1\\30401"},
      {"READ 30101", "0"},
      {"READ 30102", "0"}, // inverted: on
      {"WRITE 30100 3", " "},
  });
  EXPECT_EQ(until("ALARMS T", "0"), "0");
  play({
      {"READ 30102", "1"},
      {"ESCAPE 30400 Check", "Check:P P End"},
      {"ESCAPE 30400 menu", "Check"},
      {"COPTIONS E=1", "COP E=1"},
      {"AREAD 30100", "ARE 30100 3"},
      {"WRITE 30100 50", "WRI 30100 50"},
      {"AREAD HOT", "ARE 30400 1"},
      {"AREAD 30100", "ARE 30100 50/HOT"},
      {"ALARMS m", "ALA M 30400"},
      {"CHW 4 NONE", "CHW 04  0"},
      {"READ 30101", "REA 30101 0"}, // the alarm let go of its output as its module went
      {"ALARMS T", "ALA T 0"},
  });
}

TEST_F(Plant, ControllersDriveTheirOutputs) {
  play({
      {"DEFINE 30402 T=O S=50 O=40 C=30200 W=30201 E=1 R=0", " "},
      {"WRITE 30200 60", " "},
  });
  EXPECT_EQ(until("READ 30201", "1"), "1");
  (*this)("WRITE 30200 30");
  EXPECT_EQ(until("READ 30201", "0"), "0");

  play({
      {"WRITE 30203 4", " "},
      {"WRITE 30202 50", " "},
      {"DEFINE 30403 T=P S=50 C=30202 W=30203 E=1 R=0", " "},
      {"ESCAPE 30403 Menu", "Prop Integ Deriv Check"},
      {"ESCAPE 30403 Pro 1", "Prop gain constant 1"},
      {"ESCAPE 30403 Int 100", "Integ time 100 seconds"},
      {"ESCAPE 30403 Der 0.5", "Deriv time 0.5 seconds"},
      {"ESCAPE 30403 Int 0.05", "ESCAPE failed"},
      {"REPORT", "425"},
      {"LIMITS 30403", "0 100"},
      {"WRITE 30202 60", " "}, // 10 % above the set point
  });
  auto number = [](const std::string &r) { return std::strtod(r.c_str(), nullptr); };
  std::string output = until("READ 30203", [&](const std::string &r) { return number(r) >= 13.9; });
  EXPECT_GE(number(output), 13.9) << "the loop drives its output up from where it took it over";
  EXPECT_EQ((*this)("ESCAPE 30403 Check"), "Check:P P End");
  EXPECT_EQ((*this)("MONITORS 30203"), "30202 30403 30203");
}

} // namespace
