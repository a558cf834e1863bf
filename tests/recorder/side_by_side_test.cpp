// Devices recorded side by side: a device whose instrument never answers (its module on
// a pseudo-terminal nobody reads, so every read waits for the module's time-out) holds
// back no other device's ticks.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/recorder/db_query.h"
#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

using rec::test::count;
using rec::test::openDb;
using rec::test::waitForCount;

constexpr int kSilentPort = 9;

// Device 3: the lab's Modbus unit (Flow, Level) answered by qvlsim. Device 4: one
// on-demand module on a pseudo-terminal whose far end is held open and never answers.
class TwoDevices {
public:
  TwoDevices() : instruments("port 4\nmodbus 1 1234 812\n") {
    EXPECT_TRUE(instruments.ready()) << instruments.log();
    std::ifstream in(std::string(QVL_SOURCE_ROOT) + "/examples/lab/modbus_unit.qvd");
    std::stringstream unit;
    unit << in.rdbuf();
    instruments.dir.write("modbus_unit.qvd", unit.str());
    instruments.dir.write("silent.qvd", "[COMMUNICATIONS]\nPORT=" + std::to_string(kSilentPort) +
                                            "\nBAUD=9600\n[MODULE]\nreadmode=0\ntimeout=1000\n[Message0]\nname=none\n"
                                            "[Message1]\nname=level\nprompt=L\\C(13)\\C(10)\n"
                                            "parse=\\E(0)\\C(013)\\C(010)\n[chan0]\nMessage=1\nmode=1\nname=Quiet\n");
    char name[256];
    EXPECT_EQ(openpty(&far_, &near_, name, nullptr, nullptr), 0);
    EXPECT_EQ(symlink(name, instruments.dir.file("COM" + std::to_string(kSilentPort)).c_str()), 0);
    std::string serqvl = buildPath("bin/serqvl");
    ini = "[Device3]\nProgram=" + serqvl + "\nModule0=Unit\n[SERQVL.Unit]\nQVDFile=" +
          instruments.dir.file("modbus_unit.qvd") + "\n[Device4]\nProgram=" + serqvl +
          "\nModule0=Silent\n[SERQVL.Silent]\nQVDFile=" + instruments.dir.file("silent.qvd") + "\n";
  }
  ~TwoDevices() {
    close(far_);
    close(near_);
  }
  Instruments instruments;
  std::string ini;

private:
  int far_ = -1, near_ = -1;
};

// Both devices every 0.1 s. Each read of Quiet waits a second for the module's time-out;
// meanwhile Flow keeps its ticks. Its ticks due are its rows (a tick not taken in its
// interval is a row too, code 4), counted from its first good read on.
TEST(RecorderSideBySide, ASilentDeviceHoldsBackNoOtherDevice) {
  TwoDevices lab;
  RouterFixture router(lab.ini);
  ScratchDir out;
  std::string db = out.file("r.db");
  Process recorder({buildPath("bin/qvlrec"), "record", "--db", db, "--every", "0.1", "3:Flow", "4:Quiet"},
                   out.file("rec.out"), out.file("rec.err"));
  const std::string quietFailed =
      "SELECT count(*) FROM samples WHERE name='Quiet' AND source='device' AND outcome <> 0";
  ASSERT_TRUE(waitForCount(db, quietFailed, 4)) << out.read("rec.err");
  const std::string flowSince = " FROM samples WHERE name='Flow' AND t_ms >= (SELECT min(t_ms) FROM samples "
                                "WHERE name='Flow' AND outcome=0)";
  ASSERT_TRUE(waitForCount(db, "SELECT count(*)" + flowSince, 40)) << out.read("rec.err");
  int status = recorder.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.read("rec.err");

  sqlite3 *d = openDb(db);
  int64_t due = count(d, "SELECT count(DISTINCT t_ms)" + flowSince);
  int64_t kept = count(d, "SELECT count(*)" + flowSince + " AND outcome=0 AND value=1234");
  int64_t quiet = count(d, quietFailed);
  sqlite3_close(d);
  ASSERT_GE(due, 40);
  EXPECT_GE(quiet, 4) << "the silent device's reads ended with their time-out";
  EXPECT_GE(kept * 10, due * 9) << kept << " of " << due << " ticks of Flow kept while Quiet's reads waited";
}

} // namespace
} // namespace qvl::test
