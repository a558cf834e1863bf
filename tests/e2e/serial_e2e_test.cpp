// Serial instruments through the router: serqvl talks to qvlsim's instruments on
// pseudo-terminals; clients READ and WRITE their channels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/comm/without_admin.h"
#include "tests/device/serial_definitions.h"
#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

std::string qvdSection(const std::string &name, const std::string &path) {
  return "[SERQVL." + name + "]\nQVDFile=" + path + "\n";
}

// Asks until the reply is not the one given (a polled value arriving, a port that was
// busy), within a guard.
std::string askUntilNot(const RouterFixture &router, const std::string &line, const std::string &notThis) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string reply;
  do
    reply = ask(router.socket(), 3, line);
  while (reply == notThis && std::chrono::steady_clock::now() < giveUp);
  return reply;
}

std::string askUntilServed(const RouterFixture &router, const std::string &line) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string reply;
  do
    reply = ask(router.socket(), 3, line);
  while ((reply == "ERROR 114" || reply == "ERROR 104") && std::chrono::steady_clock::now() < giveUp);
  return reply;
}


// A device that closes, or is killed, is started again by the next command, and the
// new process opens the same pseudo-terminal ports (run as an ordinary user would, for
// whom a port left exclusive stays shut).
TEST(SerialThroughTheRouter, RestartedDeviceOpensItsPortsAgain) {
  // Root's programs would pass an exclusive tty; where this process may not drop the
  // capability (no CAP_SETPCAP), they run as they are.
  if (!startProgramsWithoutAdmin())
    std::fprintf(stderr, "note: programs keep CAP_SYS_ADMIN in this run\n");
  Instruments lab("port 7\nsilent \"Z\\r\\n\"\nreply \"P\\r\\n\" \"+0123.4{count} g\\r\\n\"\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  lab.dir.write("balance.qvd", qvl::test::kBalance);
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Balance\n" +
                       qvdSection("Balance", lab.dir.file("balance.qvd")));
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
  EXPECT_EQ(ask(router.socket(), 3, "READ Weight"), "+0123.41");
  const int signals[] = {SIGTERM, SIGKILL, SIGTERM};
  int reads = 1;
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    pid_t device = router.firstDevice();
    ASSERT_GT(device, 0);
    ASSERT_EQ(::kill(device, sig), 0);
    // The next command after the process has gone starts a fresh one.
    while (!processEnded(device))
      ::usleep(1000);
    std::string reply = ask(router.socket(), 3, "READ Weight");
    if (reply.rfind("<code", 0) == 0) // the command that met the dying device
      reply = ask(router.socket(), 3, "READ Weight");
    EXPECT_EQ(reply, "+0123.4" + std::to_string(++reads)) << router.log();
  }
  router.stop();
  EXPECT_EQ(router.log().find("failed to initialise"), std::string::npos) << router.log();
}

// A module whose port cannot take its settings (its file has no BAUD) fails its
// channel 0: the device says which file, key and value, shows message 10, and the
// start-up result is its first outcome.
TEST(SerialThroughTheRouter, StartUpFailureIsTheFirstOutcomeAndSaysWhy) {
  Instruments lab("port 7\nsilent \"Z\\r\\n\"\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  std::string noBaud = qvl::test::kBalance;
  noBaud.erase(noBaud.find("BAUD=9600\n"), 10);
  lab.dir.write("nobaud.qvd", noBaud);
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Balance\n" +
                       qvdSection("Balance", lab.dir.file("nobaud.qvd")));
  EXPECT_EQ(ask(router.socket(), 3, "REPORT"), "106");
  EXPECT_EQ(ask(router.socket(), 3, "ERRORS"), "1 106");
  EXPECT_EQ(ask(router.socket(), 3, "REPORT"), "0");
  router.stop();
  std::string log = router.log();
  size_t why = log.find("SerQVL Load Error: Cannot start Balance of " + lab.dir.file("nobaud.qvd") +
                        ": BAUD=0 is not a rate COM7 can take (a file without BAUD reads 0)\n");
  size_t warning = log.find("QVL Device 3: Warning - One or more channels failed to initialise.\n");
  EXPECT_NE(why, std::string::npos) << log;
  EXPECT_NE(warning, std::string::npos) << log;
  EXPECT_LT(why, warning) << "the reason comes first";
}

// Closing the device through the router: the monitor that holds the valve open gives
// it back, and the valve's instrument receives that before the device ends.
TEST(SerialThroughTheRouter, ClosingDeviceGivesBackHeldOutputs) {
  Instruments lab("port 7\nsilent \"V1\\r\"\nsilent \"V0\\r\"\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  lab.dir.write("valve.qvd", "[COMMUNICATIONS]\nPORT=7\nBAUD=9600\n[MODULE]\ntimeout=200\n[Message0]\nname=none\n"
                             "[Message1]\nname=set\nprompt=V\\E(0)\\C(13)\n"
                             "[chan0]\nMessage=1\nmode=2\nname=Valve\n[chan1]\nMessage=1\nmode=5\nname=Level\n");
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Valve\nModule4=Monitor\n" +
                       qvdSection("Valve", lab.dir.file("valve.qvd")));
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
  ASSERT_EQ(ask(router.socket(), 3, "DEFINE 30400 T=H S=80 O=75 C=30001 W=30000 E=1 N=HIGH"), " ");
  ASSERT_EQ(ask(router.socket(), 3, "WRITE Level 90"), " ");
  EXPECT_EQ(ask(router.socket(), 3, "AREAD Level"), "90/HIGH");
  pid_t device = router.firstDevice();
  ASSERT_GT(device, 0);
  router.stop();
  while (!processEnded(device))
    ::usleep(1000);
  std::string counts = lab.stop();
  EXPECT_NE(counts.find("rule 1 fired 1, rule 2 fired 1"), std::string::npos) << counts;
}

TEST(SerialThroughTheRouter, BalanceIsReadOnDemand) {
  Instruments lab("port 7\nsilent \"Z\\r\\n\"\nreply \"P\\r\\n\" \"+0123.4{count} g\\r\\n\" delay 20 pieces 3 gap 5\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  lab.dir.write("balance.qvd", qvl::test::kBalance);
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Balance\n" +
                       qvdSection("Balance", lab.dir.file("balance.qvd")));
  EXPECT_EQ(ask(router.socket(), 3, "READ Weight"), "+0123.41");
  EXPECT_EQ(ask(router.socket(), 3, "READ 30000"), "+0123.41") << "within persistence: no second exchange";
  EXPECT_EQ(ask(router.socket(), 3, "DESCRIBE Weight"), "30000 XR E10 MA N U S O");
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), "00 Balance 0 1");
  router.stop();
  std::string counts = lab.stop();
  EXPECT_NE(counts.find("rule 1 fired 1, rule 2 fired 1"), std::string::npos) << counts;
}

// A polled thermometer and an on-demand valve share COM3.
TEST(SerialThroughTheRouter, PolledAndOnDemandInstrumentsShareAPort) {
  Instruments lab("port 3\n"
                  "silent \"S\\r\"\n"
                  "reply \"T?\\r\" \"21.{count},5{count}\\r\" delay 5\n"
                  "silent \"V\"\n"
                  "reply \"v?\\r\" \"{count}\\r\"\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Thermo\nModule1=Valve\n" +
                       qvdSection("Thermo", "thermo.qvd") + qvdSection("Valve", "valve.qvd"));
  // Relative QVDFile paths are taken beside QVL.INI.
  router.dir().write("thermo.qvd", "[COMMUNICATIONS]\nPORT=3\nBAUD=19200\nstopbits=1\n[MODULE]\nreadmode=1\n"
                              "timeout=500\npersistence=5000\n[Message0]\nname=none\n"
                              "[Message1]\nname=select\nprompt=S\\C(13)\n"
                              "[Message2]\nname=temps\nprompt=T?\\C(13)\nparse=\\E(0)\",\" \\I1 \\E(1)\"\\C(013)\"\n"
                              "[chan0]\nMessage=2\nmode=1\nname=Temp1\n[chan1]\nMessage=2\nmode=1\nname=Temp2\n");
  router.dir().write("valve.qvd", "[COMMUNICATIONS]\nPORT=3\n[MODULE]\ntimeout=500\npersistence=0\n"
                             "[Message0]\nname=none\n[Message1]\nname=set\nprompt=V\\E(0)\\C(13)\n"
                             "[Message2]\nname=ask\nprompt=v?\\C(13)\nparse=\\E(1)\"\\C(013)\"\n"
                             "[chan0]\nMessage=1\nmode=2\nname=Valve\n[chan1]\nMessage=2\nmode=1\nname=Pos\n");
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
  std::string first = askUntilServed(router, "READ Temp1");
  EXPECT_EQ(first.rfind("21.", 0), 0u) << first;
  std::string later = askUntilNot(router, "READ Temp1", first);
  EXPECT_NE(later, first) << "the background cycle keeps polling";
  EXPECT_EQ(askUntilServed(router, "READ Temp2").rfind("5", 0), 0u);
  // The valve's exchanges find the port busy while a poll runs: a refusal is retried.
  EXPECT_EQ(askUntilServed(router, "WRITE Valve 12"), " ");
  std::string pos = askUntilServed(router, "READ Pos");
  EXPECT_EQ(pos, "1");
  router.stop();
  std::string counts = lab.stop();
  EXPECT_NE(counts.find("rule 3 fired 1"), std::string::npos) << counts; // the valve got its value once
}

// An on-demand output on a port of its own, with no background work on the device: each
// WRITE either reaches the instrument at once or fails, and never leaves the channel
// refusing later writes. The instrument counts "T\r" (a trigger), "V5\r" and "V6\r".
TEST(SerialThroughTheRouter, OnDemandOutputIsSentByEachWrite) {
  struct Case {
    const char *name;
    const char *messages; // the file's message sections
    const char *first, *second; // replies to WRITE Out 5 and WRITE Out 6
    const char *counts;         // what the instrument received
  };
  const Case cases[] = {
      {"value in the prompt", "[Message0]\nname=none\n[Message1]\nname=set\nprompt=V\\E(0)\\C(13)\n", " ", " ",
       "rule 1 fired 0, rule 2 fired 1, rule 3 fired 1"},
      {"value in the ack", "[Message0]\nname=none\n[Message1]\nname=set\nprompt=T\\C(13)\nack=V\\E(0)\\C(13)\n",
       " ", " ", "rule 1 fired 2, rule 2 fired 1, rule 3 fired 1"},
      // The message goes out without the value: each write triggers it once.
      {"prompt without the value", "[Message0]\nname=none\n[Message1]\nname=set\nprompt=T\\C(13)\n", " ", " ",
       "rule 1 fired 2, rule 2 fired 0, rule 3 fired 0"},
      // Messages start at Message0: without it the file has none, and Out names a
      // message the module does not have. Nothing can carry the value.
      {"no such message", "[Message1]\nname=set\nprompt=V\\E(0)\\C(13)\n", "ERROR 104", "ERROR 104",
       "0 writes, rule 1 fired 0, rule 2 fired 0, rule 3 fired 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Instruments lab("port 7\nsilent \"T\\r\"\nsilent \"V5\\r\"\nsilent \"V6\\r\"\n");
    ASSERT_TRUE(lab.ready()) << lab.log();
    lab.dir.write("meter.qvd", std::string("[COMMUNICATIONS]\nPORT=7\nBAUD=9600\n[MODULE]\nreadmode=0\ntimeout=200\n") +
                                   c.messages + "[chan0]\nMessage=1\nmode=2\nname=Out\n");
    RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Meter\n" +
                         qvdSection("Meter", lab.dir.file("meter.qvd")));
    ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
    EXPECT_EQ(ask(router.socket(), 3, "WRITE Out 5"), c.first);
    EXPECT_EQ(ask(router.socket(), 3, "WRITE Out 6"), c.second) << "the first value does not still wait";
    router.stop();
    std::string counts = lab.stop();
    EXPECT_NE(counts.find(c.counts), std::string::npos) << counts;
  }
}

TEST(SerialThroughTheRouter, ModbusUnitRegistersComeBackThroughRead) {
  Instruments lab("port 4\nmodbus 1 1234 65535 7\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  lab.dir.write("unit.qvd", "[COMMUNICATIONS]\nPORT=4\nBAUD=19200\nstopbits=1\n[MODULE]\ntimeout=500\n"
                            "persistence=0\n[Message0]\nname=none\n[Message1]\nname=regs\n"
                            "prompt=\\C(1)\\C(3)\\C(0)\\C(0)\\C(0)\\C(2)\\Z\nparse=\\I3\\K(0)\\K(1)\n"
                            "[chan0]\nMessage=1\nmode=1\nname=Reg0\n[chan1]\nMessage=1\nmode=1\nname=Reg1\n");
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Unit\n" +
                       qvdSection("Unit", lab.dir.file("unit.qvd")));
  EXPECT_EQ(ask(router.socket(), 3, "READ Reg0"), "1234");
  EXPECT_EQ(ask(router.socket(), 3, "READ Reg1"), "-1") << "the template reads signed 16-bit values";
}

TEST(SerialThroughTheRouter, BrokenDefinitionEndsTheListAndTheRestServes) {
  Instruments lab("port 7\nsilent \"Z\\r\\n\"\nreply \"P\\r\\n\" \"+0001.00 g\\r\\n\"\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  lab.dir.write("balance.qvd", qvl::test::kBalance);
  lab.dir.write("broken.qvd", "[COMMUNICATIONS]\nBAUD=9600\n");
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Balance\nModule1=Broken\n" +
                       "Module2=Balance2\n" + qvdSection("Balance", lab.dir.file("balance.qvd")) +
                       qvdSection("Broken", lab.dir.file("broken.qvd")) +
                       qvdSection("Balance2", lab.dir.file("balance.qvd")));
  EXPECT_EQ(ask(router.socket(), 3, "READ Weight"), "+0001.00");
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), "00 Balance 0 1");
  router.stop();
  EXPECT_NE(router.log().find("SerQVL Load Error: Cannot load " + lab.dir.file("broken.qvd")), std::string::npos)
      << router.log();
}

// The instrument's line goes away (qvlsim ends, its pseudo-terminals close) while the
// device runs: reads of it fail, everything else is served.
TEST(SerialThroughTheRouter, VanishedPortFailsItsReadsOnly) {
  Instruments lab("port 2\nreply \"P\\r\\n\" \"+0002.00 g\\r\\n\"\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  lab.dir.write("scale.qvd", "[COMMUNICATIONS]\nPORT=2\nBAUD=9600\n[MODULE]\ntimeout=300\npersistence=0\n"
                             "[Message0]\nname=none\n[Message1]\nname=w\nprompt=P\\C(13)\\C(10)\n"
                             "parse=\\E(0)\" \"\\S\"\\C(013)\\C(010)\"\n"
                             "[chan0]\nMessage=1\nmode=1\nname=W\n[chan1]\nMessage=1\nmode=5\nname=Tare\n");
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Scale\n" +
                       qvdSection("Scale", lab.dir.file("scale.qvd")));
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
  EXPECT_EQ(ask(router.socket(), 3, "READ W"), "+0002.00");
  lab.stop();
  EXPECT_EQ(ask(router.socket(), 3, "READ W"), "ERROR 105");
  EXPECT_EQ(ask(router.socket(), 3, "WRITE Tare 3"), " ");
  EXPECT_EQ(ask(router.socket(), 3, "READ Tare"), "3");
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), "00 Scale 0 2");
  EXPECT_EQ(ask(router.socket(), 3, "READ W"), "ERROR 105");
}

} // namespace
} // namespace qvl::test
