// CCONFIG and DCONFIG.
#include <gtest/gtest.h>

#include "tests/device/device_fixture.h"

namespace {

using qvl::test::DeviceRun;
using qvl::test::runCases;

constexpr const char *kAll = "PB=9600 PP=N PX=0 PE=0 QB=9600 QP=N QX=0 QE=0 CS=00 CP=202C CT=0D0A RS=00 RP=20 "
                             "RE=260D0A RC=00 RT=0D0A FI=33 GA=N HT=SerQVL HV=5.00 ST=QVL SV=5.02 SE=WIN3APP";

TEST(Cconfig, OutcomeOfEveryRule) {
  runCases({
      {{"COP E=1"}, "CCONFIG pb=19200 rp=2c", "CCO PB=19200 RP=2C", 0},
      {{"COP E=1"}, "CCONFIG PB65836", "CCO PB=300", 0},
      {{"COP E=1"}, "CCONFIG QP=c QX=1 QE=3 PE2", "CCO QP=C QX=1 QE=3 PE=2", 0},
      {{"COP E=1"}, "CCONFIG FI=41", "CCO FI=41", 0},
      {{}, "CCONFIG", " ", 340},
      {{}, "CCONFIG ZZ=1", " ", 340},
      {{"COP E=1"}, "CCONFIG HT=xx", "CCONFIG failed", 340},
      {{}, "CCONFIG PB=9601", " ", 341},
      {{}, "CCONFIG PP=X", " ", 341},
      {{}, "CCONFIG PX=2", " ", 341},
      {{}, "CCONFIG QE=4", " ", 341},
      {{}, "CCONFIG RT=0D0", " ", 341},
      {{}, "CCONFIG RT=0G", " ", 341},
      {{}, "CCONFIG FI=3", " ", 341},
      {{}, "CCONFIG RT=0D0A0D0A0D0A0", " ", 342},
      {{}, "CCONFIG CT=3B CP=3B", " ", 343},
      {{}, "CCONFIG CP=41", " ", 343},
      {{}, "CCONFIG CT=31", " ", 343},
      {{}, "CCONFIG CP=", " ", 343},
      // A separator value that is not hexadecimal leaves the pair unfit: the pair's code.
      {{}, "CCONFIG CP=GG", " ", 343},
      {{}, "CCONFIG CT=GG", " ", 343},
      {{}, "CCONFIG CP=2", " ", 343},
      {{}, "CCONFIG CP=41G", " ", 343},
      {{}, "CCONFIG CP=2C2", " ", 341}, // the comma read before the bad digit is a fit separator
      {{}, "CCONFIG CT=0D0", " ", 341},
      {{}, "CCONFIG CP=2C2C2C2C2C2C2", " ", 342},
      {{"COP E=1"}, "CCONFIG PB=300 CP=GG", "CCONFIG failed", 343},
  });
}

TEST(Cconfig, AllOrNothing) {
  runCases({
      {{"CCONFIG PB=19200 PP=X"}, "DCONFIG PB PP", "PB=9600 PP=N", 0},
      {{"CCONFIG FI=31 RT=0D0"}, "DCONFIG FI", "FI=33", 0},
      {{"CCONFIG RS="}, "DCONFIG RS", "RS=00", 0},
      {{"CCONFIG RS=00AB"}, "DCONFIG RS", "RS=00", 0}, // a string ends at its zero byte
  });
}

TEST(Cconfig, SeparatorsActOnTheNextCommand) {
  DeviceRun run;
  run("COP E=1");
  EXPECT_EQ(run("CCONFIG RP=2C"), "CCO RP=2C"); // still joined by the old separator
  EXPECT_EQ(run("DOPTIONS"), "DOP,E=1,A=0,D=0");
  run("CCONFIG CP=2C RP=20");
  EXPECT_EQ(run("COMMENT,a b,c"), "COM a b c"); // only commas split words now
}

TEST(Cconfig, DevicePrefixFollowsFI) {
  DeviceRun run;
  run("DEFINE 30102 N=Flow");
  run("CCONFIG FI=31");
  EXPECT_EQ(run("SHOW flow E"), "10102 E=1");
  EXPECT_EQ(run("SHOW 10102 E"), "10102 E=1");
  run("CCONFIG FI=00");
  EXPECT_EQ(run("SHOW flow E"), "0102 E=1");
  EXPECT_EQ(run("SHOW 10102 E"), "SHOW failed"); // no specifier is a number any more
  EXPECT_EQ(run("DCONFIG FI"), "FI=00");
  run("CCONFIG FI=0A"); // a control character never becomes the prefix
  EXPECT_EQ(run("DCONFIG FI"), "FI=00");
  run("COP E=1");
  EXPECT_EQ(run("CCONFIG FI=B1"), "CCO FI=B1"); // nor a byte above 0x7F, though it is echoed
  EXPECT_EQ(run("DCONFIG FI"), "DCO FI=00");
  run("COP E=0");
  run("CCONFIG FI=30");
  EXPECT_EQ(run("SHOW flow E"), "00102 E=1");
}

TEST(Dconfig, FixedOrderFiveEntriesToAnItem) {
  runCases({
      {{}, "DCONFIG", kAll, 0},
      {{}, "DCONFIG RT PB gA cp", "PB=9600 CP=202C RT=0D0A GA=N", 0},
      {{"COP E=1"}, "DCONFIG PB", "DCO PB=9600", 0},
      {{}, "DCONFIG PB XY", "DCONFIG failed", 344},
  });
  DeviceRun run;
  run("CCONFIG RP=2C");
  // 23 entries: items of 5, 5, 5, 5 and 3.
  std::string reply = run("DCONFIG");
  EXPECT_EQ(std::count(reply.begin(), reply.end(), ' '), 4);
  run("COP E=1");
  reply = run("DCONFIG");
  EXPECT_EQ(reply.substr(0, 47), "DCO,PB=9600,PP=N,PX=0,PE=0,QB=9600 QP=N,QX=0,QE");
}

} // namespace
