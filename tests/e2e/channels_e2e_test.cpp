// Channels as a client sees them through the router.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using qvl::test::buildPath;
using qvl::test::RouterFixture;

// The INI text for one device: the test device program from the build tree, with Probe modules in
// slots 1 and 2 and Silent in slot 5.
std::string lab(int device) {
  return "[Device" + std::to_string(device) + "]\nProgram=" + buildPath("bin/test_serqvl") +
         "\nModule1=Probe\nModule2=Probe\nModule5=Silent\n";
}

struct Step {
  std::string line;
  std::string reply;
};

// Each step is asked of the given device through the router socket, and a mismatch names the line
// that caused it.
void play(const RouterFixture &router, int device, const std::vector<Step> &steps) {
  for (const Step &s : steps)
    EXPECT_EQ(qvl::test::ask(router.socket(), device, s.line), s.reply) << s.line;
}

// Channel names match whatever their case ("flow" finds Flow). With echo on, replies gain a
// three-letter command prefix and the channel number, and a failed WRITE still replies "WRITE
// failed".
TEST(ChannelsThroughTheRouter, EchoOnAndOff) {
  RouterFixture router(lab(3));
  play(router, 3,
       {
           {"DEFINE 30102 N=Flow U=l/min", " "},
           {"WRITE flow 12.5", " "},
           {"READ 30100-30104", "0 0 12.5 0 0"},
           {"COPTIONS E=1", "COP E=1"},
           {"READ Flow", "REA 30102 12.5"},
           {"SHOW flow N U", "SHO 30102 N=Flow U=l/min"},
           {"DESCRIBE 30500", "DES 30500 X E01 MS N U"},
           {"DHW", "DHW 01 Probe 0 5 DHW 02 Probe 0 5 DHW 05 Silent 0 3"},
           {"LIST C", "LIS Flow"},
           {"WRITE 30500 1", "WRITE failed"},
           {"REPORT", "REP 0 322"},
       });
}

// After RP=2C, reply parts are joined by commas and channels are numbered from 10100; after FI=37
// and RP=20, they are numbered from 70100 and joined by spaces again.
TEST(ChannelsThroughTheRouter, ReplyPartSeparatorAndPrefix) {
  RouterFixture router(lab(7));
  play(router, 7,
       {
           {"CCONFIG RP=2C FI=31", " "},
           {"WRITE 10100 1", " "},
           {"READ 10100-10204", "1,0,0,0,0 0,0,0,0,0"},
           {"SHOW 10100 E M", "10100,E=1,M=A"},
           {"DCONFIG FI RP", "RP=2C,FI=31"},
           {"CCONFIG FI=37 RP=20", " "},
           {"SHOW 70100 E", "70100 E=1"},
       });
}

TEST(ChannelsThroughTheRouter, ModulesFromTheConfigurationAndChw) {
  // Module9 from the configuration appears in DHW; CHW with NONE removes it, and CHW with "silent"
  // puts Silent into slot 12 whatever the case of the name.
  RouterFixture router(lab(4) + "Module9=Probe\n");
  play(router, 4,
       {
           {"DHW", "01 Probe 0 5 02 Probe 0 5 05 Silent 0 3 09 Probe 0 5"},
           {"CHW 9 NONE", " "},
           {"COPTIONS E=1", "COP E=1"},
           {"CHW 12 silent", "CHW 12 Silent 0"},
           {"LIST HW", "LIS Monitor Probe Silent"},
           {"READ 41200", "READ failed"},
       });
}

} // namespace
