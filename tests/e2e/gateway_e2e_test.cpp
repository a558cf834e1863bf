// Instruments that are not on a local tty, or not always: the demo lab's balance and
// Modbus unit behind ser2net (raw and Telnet COM-PORT), a gateway that dies and comes
// back, a gateway that is down when the device starts, and an instrument line that vanishes and is linked again. The device keeps
// running throughout; its modules come back by themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/instruments.h"
#include "tests/support/process.h"
#include "tests/support/ser2net.h"

namespace qvl::test {
namespace {

std::string sourceFile(const std::string &relative) {
  std::ifstream in(std::string(QVL_SOURCE_TREE) + "/" + relative);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A definition of the demo lab with no persistence (-1), so that every READ asks
// the instrument.
std::string everyReadAsks(std::string qvd) {
  const size_t at = qvd.find("persistence=");
  EXPECT_NE(at, std::string::npos);
  qvd.replace(at, qvd.find('\n', at) - at, "persistence=-1");
  return qvd;
}

std::string labIni(const ScratchDir &dir) {
  dir.write("balance.qvd", everyReadAsks(sourceFile("examples/lab/balance.qvd")));
  dir.write("unit.qvd", everyReadAsks(sourceFile("examples/lab/modbus_unit.qvd")));
  return "[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Balance\nModule1=Unit\n" +
         "[SERQVL.Balance]\nQVDFile=" + dir.file("balance.qvd") + "\n[SERQVL.Unit]\nQVDFile=" + dir.file("unit.qvd") +
         "\n";
}

TEST(Gateway, TheDemoLabIsReadThroughSer2net) {
  ASSERT_FALSE(Ser2net::program().empty()) << "ser2net is not installed (scripts/install-deps)";
  for (bool comPort : {false, true}) {
    SCOPED_TRACE(comPort ? "rfc2217" : "raw");
    Instruments lab(sourceFile("examples/lab/lab.sim"));
    ASSERT_TRUE(lab.ready()) << lab.log();
    ScratchDir scratch;
    Ser2net gateway({{lab.dir.file("COM2"), comPort, 0}, {lab.dir.file("COM4"), comPort, 0}}, scratch);
    ASSERT_TRUE(gateway.listening()) << gateway.log();
    // The device's ports directory names the gateway for COM2 and COM4.
    ScratchDir ports;
    std::filesystem::create_symlink(gateway.address(0), ports.file("COM2"));
    std::filesystem::create_symlink(gateway.address(1), ports.file("COM4"));
    setenv("QVL_PORTS", ports.path().c_str(), 1);

    RouterFixture router(labIni(scratch));
    ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
    EXPECT_EQ(ask(router.socket(), 3, "READ Weight"), "+0123.41");
    EXPECT_EQ(ask(router.socket(), 3, "READ Flow"), "1234");
    EXPECT_EQ(ask(router.socket(), 3, "READ Level"), "812");
    const pid_t device = router.firstDevice();
    ASSERT_GT(device, 0);

    gateway.kill();
    EXPECT_EQ(ask(router.socket(), 3, "READ Weight"), "ERROR 105");
    EXPECT_EQ(ask(router.socket(), 3, "READ Flow"), "ERROR 105");
    EXPECT_EQ(ask(router.socket(), 3, "READ Weight"), "ERROR 105") << "still down: still failing";

    ASSERT_TRUE(gateway.start()) << gateway.log();
    EXPECT_EQ(ask(router.socket(), 3, "READ Weight").rfind("+0123.4", 0), 0u);
    EXPECT_EQ(ask(router.socket(), 3, "READ Flow"), "1234");
    EXPECT_EQ(ask(router.socket(), 3, "DHW"), "00 Balance 0 1 01 Unit 0 2");
    EXPECT_EQ(router.firstDevice(), device) << "the device was not restarted";
    router.stop();
    lab.stop();
  }
}

// Asks until the reply is no longer the one given (a bounded wait: the device tries a
// port that would not open again after a pause, not on every exchange).
std::string askUntilNot(const std::string &socket, const std::string &line, const std::string &notThis) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::string reply;
  do {
    reply = ask(socket, 3, line);
    if (reply == notThis)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (reply == notThis && std::chrono::steady_clock::now() < giveUp);
  return reply;
}

TEST(Gateway, AGatewayDownWhenTheDeviceStartsIsReachedOnceItIsUp) {
  ASSERT_FALSE(Ser2net::program().empty()) << "ser2net is not installed (scripts/install-deps)";
  for (bool comPort : {false, true}) {
    SCOPED_TRACE(comPort ? "rfc2217" : "raw");
    Instruments lab(sourceFile("examples/lab/lab.sim"));
    ASSERT_TRUE(lab.ready()) << lab.log();
    ScratchDir scratch;
    Ser2net gateway({{lab.dir.file("COM2"), comPort, 0}, {lab.dir.file("COM4"), comPort, 0}}, scratch);
    gateway.kill(); // its ports are known; nothing listens on them until it starts again
    ScratchDir ports;
    std::filesystem::create_symlink(gateway.address(0), ports.file("COM2"));
    std::filesystem::create_symlink(gateway.address(1), ports.file("COM4"));
    setenv("QVL_PORTS", ports.path().c_str(), 1);

    RouterFixture router(labIni(scratch));
    ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
    EXPECT_EQ(ask(router.socket(), 3, "READ Weight"), "ERROR 105");
    EXPECT_EQ(ask(router.socket(), 3, "READ Flow"), "ERROR 105");
    const pid_t device = router.firstDevice();
    ASSERT_GT(device, 0);
    EXPECT_NE(router.log().find("COM2: Connection refused"), std::string::npos) << router.log();

    ASSERT_TRUE(gateway.start()) << gateway.log();
    // Both modules start once their gateway answers: the balance's reset goes first.
    EXPECT_EQ(askUntilNot(router.socket(), "READ Weight", "ERROR 105").rfind("+0123.4", 0), 0u);
    EXPECT_EQ(askUntilNot(router.socket(), "READ Flow", "ERROR 105"), "1234");
    EXPECT_EQ(ask(router.socket(), 3, "READ Level"), "812");
    EXPECT_EQ(router.firstDevice(), device) << "the device was not restarted";
    router.stop();
    const std::string counts = lab.stop();
    const size_t at = counts.find("COM2: ");
    ASSERT_NE(at, std::string::npos) << counts;
    const std::string balance = counts.substr(at, counts.find('\n', at) - at);
    EXPECT_NE(balance.find("rule 1 fired 1,"), std::string::npos) << "the reset went out once: " << balance;
  }
}

TEST(Replug, AnInstrumentLinkedAgainComesBack) {
  Instruments lab("port 2\nreply \"P\\r\\n\" \"+0002.{count}0 g\\r\\n\"\n");
  ASSERT_TRUE(lab.ready()) << lab.log();
  lab.dir.write("scale.qvd", "[COMMUNICATIONS]\nPORT=2\nBAUD=9600\n[MODULE]\ntimeout=300\npersistence=-1\n"
                             "[Message0]\nname=none\n[Message1]\nname=w\nprompt=P\\C(13)\\C(10)\n"
                             "parse=\\E(0)\" \"\\S\"\\C(013)\\C(010)\"\n[chan0]\nMessage=1\nmode=1\nname=W\n");
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") + "\nModule0=Scale\n[SERQVL.Scale]\nQVDFile=" +
                       lab.dir.file("scale.qvd") + "\n");
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
  EXPECT_EQ(ask(router.socket(), 3, "READ W"), "+0002.10");
  const pid_t device = router.firstDevice();

  lab.stop(); // the pseudo-terminal closes and its link is removed
  EXPECT_EQ(ask(router.socket(), 3, "READ W"), "ERROR 105");
  EXPECT_EQ(ask(router.socket(), 3, "READ W"), "ERROR 105");

  ASSERT_TRUE(lab.start()) << lab.log(); // a new pseudo-terminal, linked as COM2 again
  EXPECT_EQ(ask(router.socket(), 3, "READ W"), "+0002.10");
  EXPECT_EQ(ask(router.socket(), 3, "READ W"), "+0002.20");
  EXPECT_EQ(router.firstDevice(), device) << "the device was not restarted";
  router.stop();
  const std::string counts = lab.stop();
  EXPECT_NE(counts.find("rule 1 fired 2"), std::string::npos) << counts;
}

} // namespace
} // namespace qvl::test
