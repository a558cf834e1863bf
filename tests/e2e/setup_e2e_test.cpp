// The setup library with real processes: the router, a device, and several processes
// that share the table of loaded setups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "qvl/qvslib.h"
#include "setup/shared_table.h"
#include "tests/support/process.h"

namespace {

using qvl::test::ask;
using qvl::test::buildPath;
using qvl::test::RouterFixture;

// Device 3 with the modules of a QVL.INI section (Probe modules in slots 1 and 2 unless
// told otherwise), a setup file Oven.qvs, and a table of loaded setups of the test's own.
class SetupLab : public ::testing::Test {
protected:
  explicit SetupLab(const std::string &modules = "Module1=Probe\nModule2=Probe\n")
      : router("[Device3]\nProgram=" + buildPath("bin/test_serqvl") + "\n" + modules),
        shm("/qvslib-test-" + std::to_string(::getpid())) {
    ::setenv("QVL_SETUP_SHM", shm.c_str(), 1);
    router.dir().write("Oven.qvs", "F 01 QVSLIB 6.00\r\nD the oven\r\nA 30101 N=Temp E=1 U=degC\r\n"
                                   "A 30102 N=Fan E=1 U=rpm\r\nU 30103 N= E=0 U=\r\n");
  }
  ~SetupLab() override { ::shm_unlink(shm.c_str()); }

  // Runs qvs in a process of its own; its output without the last line feed.
  std::string qvs(const std::vector<std::string> &args) {
    std::vector<std::string> argv{buildPath("bin/qvs")};
    for (const std::string &a : args)
      argv.push_back(a);
    std::string out, err;
    qvl::test::run(argv, "", out, err);
    if (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }
  std::string file(const std::string &name) { return router.dir().file(name); }

  RouterFixture router;
  std::string shm;
};

TEST_F(SetupLab, ProcessesShareLocksAndConfiguring) {
  EXPECT_EQ(qvs({"lockload", file("Oven.qvs")}), "58 Oven 1");
  EXPECT_EQ(ask(router.socket(), 3, "SHOW Temp U"), "30101 U=degC");
  EXPECT_EQ(ask(router.socket(), 3, "SHOW 30103 N"), "30103 N="); // kept, never defined
  EXPECT_EQ(qvs({"list"}), "0 Oven");
  EXPECT_EQ(qvs({"summary", "oven"}), "0 A:30101:Temp A:30102:Fan U:30103:30103");
  EXPECT_EQ(qvs({"load", file("Oven.qvs"), "configure"}), "52 Oven");
  EXPECT_EQ(qvs({"enable", "Oven", "1"}), "0");
  EXPECT_EQ(qvs({"load", file("Oven.qvs"), "configure"}), "57 Oven");
  ASSERT_EQ(ask(router.socket(), 3, "DEFINE 30101 U=K"), " ");
  // Saving needs the channel list in the saving process: one from another process fails.
  EXPECT_EQ(qvs({"save", "Oven", file("New.qvs"), "1"}), "55");
  EXPECT_FALSE(std::ifstream(file("New.qvs")).good());
  EXPECT_EQ(qvs({"load", file("Oven.qvs"), "configure", "--", "save", "Oven", file("New.qvs"), "1"}), "57 Oven\n0");
  EXPECT_EQ(qvs({"finish", "Oven"}), "0");
  EXPECT_EQ(qvs({"disable", "Oven", "1"}), "72");
  EXPECT_EQ(qvs({"disable", "Oven", "1"}), "67");
  std::string saved = router.dir().read("New.qvs");
  EXPECT_EQ(saved.substr(0, 30), "F 01 QVSLIB 6.00\r\nD the oven\r\n");
  EXPECT_NE(saved.find("A 30101 N=Temp E=1 M=A"), std::string::npos);
  EXPECT_NE(saved.find(" U=K"), std::string::npos);
  EXPECT_NE(saved.find("U 30103 N= E=0 U=\r\n"), std::string::npos);
}

TEST_F(SetupLab, ASavedSetupRestoresTheDefinitions) {
  ASSERT_EQ(qvs({"load", file("Oven.qvs")}), "58 Oven");
  ASSERT_EQ(ask(router.socket(), 3, "DEFINE Fan F=2.5 R=7"), " ");
  ASSERT_EQ(qvs({"load", file("Oven.qvs"), "--", "save", "Oven", file("Kept.qvs"), "1"}), "57 Oven\n0");
  ASSERT_EQ(ask(router.socket(), 3, "CLEAR 30100-30104"), " ");
  ASSERT_EQ(ask(router.socket(), 3, "SHOW 30102 N F"), "30102 N= F=0");
  EXPECT_EQ(qvs({"partition", "on", "--", "unload", "Oven", "--", "partition", "off"}), "0\n0\n0");
  EXPECT_EQ(qvs({"load", file("Kept.qvs")}), "58 Kept");
  EXPECT_EQ(ask(router.socket(), 3, "SHOW 30102 N F R U"), "30102 N=Fan F=2.5 R=07 U=rpm");
}

TEST_F(SetupLab, ConcurrentCallsFromSeveralProcessesKeepTheTableWhole) {
  ASSERT_EQ(qvs({"load", file("Oven.qvs")}), "58 Oven");
  std::vector<std::unique_ptr<qvl::test::Process>> workers;
  for (int i = 0; i < 3; ++i)
    workers.push_back(std::make_unique<qvl::test::Process>(
        std::vector<std::string>{buildPath("bin/qvs"), "locktest", file("Oven.qvs"), "200"},
        file("worker" + std::to_string(i))));
  for (int i = 0; i < 3; ++i) {
    int status = workers[i]->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(router.dir().read("worker" + std::to_string(i)), "0\n") << "worker " << i;
  }
  // Every lock was given back: partitioning mode may begin.
  EXPECT_EQ(qvs({"partition", "on", "--", "partition", "off"}), "0\n0");
}

TEST_F(SetupLab, ATableLeftHalfMadeIsMadeWholeByTheNextProcess) {
  // What a process that died while creating the table leaves: an empty object, or one
  // of full size that is still all zeros.
  for (size_t size : {size_t{0}, sizeof(qvl::setup::SharedTable)}) {
    SCOPED_TRACE(size);
    ::shm_unlink(shm.c_str());
    int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    EXPECT_EQ(qvs({"list"}), "0");
    EXPECT_EQ(qvs({"lockload", file("Oven.qvs")}), "58 Oven 1");
    EXPECT_EQ(qvs({"list"}), "0 Oven");
  }
}

TEST_F(SetupLab, LocksOfEndedProcessesAreShownAndCanBeFreed) {
  // qvs ends holding its lock, as it means to.
  ASSERT_EQ(qvs({"lockload", file("Oven.qvs")}), "58 Oven 1");
  ASSERT_EQ(qvs({"lockload", file("Oven.qvs")}), "58 Oven 2");
  std::string locks = qvs({"locks"});
  EXPECT_TRUE(std::regex_match(locks, std::regex("0 Oven:1:[1-9][0-9]*:dead Oven:2:[1-9][0-9]*:dead"))) << locks;
  EXPECT_EQ(qvs({"partition", "on"}), "52");
  EXPECT_EQ(qvs({"unlock-dead", "Other"}), "59 0");
  EXPECT_EQ(qvs({"unlock-dead", "oven"}), "0 2");
  EXPECT_EQ(qvs({"locks"}), "0");
  EXPECT_EQ(qvs({"partition", "on", "--", "partition", "off"}), "0\n0");
  std::string out, err;
  EXPECT_EQ(qvl::test::run({buildPath("bin/qvs"), "--help"}, "", out, err), 0);
  EXPECT_NE(out.find("unlock-dead [NAME]"), std::string::npos) << out;
}

TEST_F(SetupLab, PartitioningMovesChannelsBetweenSetups) {
  ASSERT_EQ(qvs({"load", file("Oven.qvs")}), "58 Oven");
  EXPECT_EQ(qvs({"add", "Oven", "30104", "A", "Extra"}), "65");
  EXPECT_EQ(qvs({"partition", "on", "--", "add", "Oven", "30104", "B", "Extra", "--", "remove", "Oven", "30102",
                 "--", "summary", "Oven", "--", "partition", "off"}),
            "0\n0\n0\n0 A:30101:Temp U:30103:30103 B:30104:Extra\n0");
  EXPECT_EQ(qvs({"load", file("Oven.qvs")}), "57 Oven");
}

TEST_F(SetupLab, MonitorChannelsAreAllocatedSavedAndAllocatedAfreshOnLoading) {
  // This test's own process is one application; qvs processes are the others.
  char name[13];
  ASSERT_EQ(QVSLoadSetup(file("Oven.qvs").c_str(), name, 0), QVS_LOADED);
  SetupChannel alarm{};
  alarm.device = 3;
  alarm.kind = 'N';
  std::strcpy(alarm.name, "Alarm1");
  std::strcpy(alarm.units, "degC");
  ASSERT_EQ(QVSRequestMonitorChannel("Oven", &alarm), 0);
  EXPECT_EQ(alarm.channel, 300); // after the two Probe modules
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), "01 Probe 0 5 02 Probe 0 5 03 Monitor 0 20");
  ASSERT_EQ(ask(router.socket(), 3, "DEFINE 30300 N=Alarm1 T=H C=30101 O=50 E=1 U=degC"), " ");
  ASSERT_EQ(ask(router.socket(), 3, "REPORT"), "0");
  // Another process finds the monitor channel by its name once the setup is saved.
  ASSERT_EQ(QVSSaveSetup("Oven", file("WithAlarm.qvs").c_str(), 1), 0);
  std::string saved = router.dir().read("WithAlarm.qvs");
  EXPECT_NE(saved.find("N 3xxxx N=Alarm1 E=1 M=Z T=H C=30101"), std::string::npos) << saved;
  EXPECT_EQ(qvs({"summary", "Oven"}), "0 A:30101:Temp A:30102:Fan U:30103:30103 N:30300:Alarm1");

  // Unloading releases the monitor channel: its module goes from the device.
  EXPECT_EQ(qvs({"partition", "on", "--", "unload", "Oven", "--", "partition", "off"}), "0\n0\n0");
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), "01 Probe 0 5 02 Probe 0 5");
  // Loading the saved file allocates a fresh monitor channel with the saved attributes.
  EXPECT_EQ(qvs({"load", file("WithAlarm.qvs")}), "58 WithAlarm");
  EXPECT_EQ(ask(router.socket(), 3, "SHOW Alarm1 T C O"), "30300 T=H C=30101 O=50");
  EXPECT_EQ(qvs({"summary", "WithAlarm"}), "0 A:30101:Temp A:30102:Fan U:30103:30103 N:30300:Alarm1");
}

TEST_F(SetupLab, SavingAndLoadingWorkTheSameWithEchoOn) {
  ASSERT_EQ(qvs({"load", file("Oven.qvs"), "--", "save", "Oven", file("Plain.qvs"), "1"}), "58 Oven\n0");
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS E=1"), "COP E=1"); // for every client of the device
  EXPECT_EQ(qvs({"load", file("Oven.qvs"), "--", "save", "Oven", file("Echoed.qvs"), "1"}), "57 Oven\n0");
  EXPECT_EQ(router.dir().read("Echoed.qvs"), router.dir().read("Plain.qvs"));
  // Monitor channels are placed after the device's modules with echo on too.
  EXPECT_EQ(qvs({"monitor", "Oven", "3", "Hot", "degC"}), "0 30300");
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), "DHW 01 Probe 0 5 DHW 02 Probe 0 5 DHW 03 Monitor 0 20");
  // A definition the device refuses is seen as refused.
  router.dir().write("Bad.qvs", "A 30104 N=Odd E=1 U= Q=7\r\n");
  EXPECT_EQ(qvs({"load", file("Bad.qvs")}), "56 Bad");
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS E=0"), " ");
}

// Another client sets echo and a reply-part separator of its own: the library reads
// SHOW, REPORT and DHW replies under them as under the defaults.
TEST_F(SetupLab, SavingAndLoadingWorkTheSameUnderAnotherSeparator) {
  ASSERT_EQ(qvs({"load", file("Oven.qvs"), "--", "save", "Oven", file("Plain.qvs"), "1"}), "58 Oven\n0");
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS E=1"), "COP E=1");
  ASSERT_EQ(ask(router.socket(), 3, "CCONFIG RP=3B3B"), "CCO RP=3B3B");
  EXPECT_EQ(qvs({"load", file("Oven.qvs"), "--", "save", "Oven", file("Separated.qvs"), "1"}), "57 Oven\n0");
  EXPECT_EQ(router.dir().read("Separated.qvs"), router.dir().read("Plain.qvs"));
  EXPECT_EQ(qvs({"partition", "on", "--", "unload", "Oven", "--", "partition", "off"}), "0\n0\n0");
  // Definitions are told defined (REPORT under the separator), and refused when refused.
  EXPECT_EQ(qvs({"load", file("Separated.qvs")}), "58 Separated");
  // Monitor channels are placed after the device's modules (DHW under the separator).
  EXPECT_EQ(qvs({"monitor", "Separated", "3", "Hot", "degC"}), "0 30300");
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), "DHW;;01;;Probe;;0;;5 DHW;;02;;Probe;;0;;5 DHW;;03;;Monitor;;0;;20");
  router.dir().write("Bad.qvs", "A 30104 N=Odd E=1 U= Q=7\r\n");
  EXPECT_EQ(qvs({"load", file("Bad.qvs")}), "56 Bad");
  ASSERT_EQ(ask(router.socket(), 3, "CCONFIG RP=20"), "CCO;;RP=20");
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS E=0"), " ");
}

TEST_F(SetupLab, AnOwnerUnloadedDuringALoadLeavesTheLoadItsRouter) {
  // Another application configures a setup with a monitor channel; it owns channel 30101.
  router.dir().write("Conf.qvs", "A 30101 N=Temp E=1 U=\r\nN 3xxxx N=Watch E=1 M=Z U=\r\n");
  ASSERT_EQ(qvs({"load", file("Conf.qvs"), "configure"}), "58 Conf");
  // Loading Oven unloads it (asking the device for its monitor channel and releasing
  // that), then goes on defining Oven's channels.
  EXPECT_EQ(qvs({"load", file("Oven.qvs")}), "58 Oven");
  EXPECT_EQ(qvs({"list"}), "0");
  EXPECT_EQ(ask(router.socket(), 3, "SHOW Fan U"), "30102 U=rpm");
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), "01 Probe 0 5 02 Probe 0 5");
}

// A device with a module in each of its first 28 slots: its module list does not fit
// one reply.
class CrowdedSetupLab : public SetupLab {
protected:
  CrowdedSetupLab() : SetupLab(modules()) {}
  static std::string modules() {
    std::string text;
    for (int slot = 0; slot < 28; ++slot)
      text += "Module" + std::to_string(slot) + "=Probe\n";
    return text;
  }
};

TEST_F(CrowdedSetupLab, MonitorChannelsAreAllocatedAfterTheLastModule) {
  ASSERT_EQ(ask(router.socket(), 3, "DHW"), "ERROR 30");
  ASSERT_EQ(qvs({"load", file("Oven.qvs")}), "58 Oven");
  EXPECT_EQ(qvs({"monitor", "Oven", "3", "Hot", "degC", "--", "monitor", "Oven", "3", "Cold", "degC"}),
            "0 32800\n0 32801");
  EXPECT_EQ(ask(router.socket(), 3, "DHW 28-29"), "28 Monitor 0 20");
  EXPECT_EQ(ask(router.socket(), 3, "DHW 27"), "27 Probe 0 5"); // the last module is kept
}

} // namespace
