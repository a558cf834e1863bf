// A program linked with libieeelink against the real daemon, and against the simulated
// vendor library when the daemon is missing or finds no card: same calls, same results.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <dlfcn.h>

#include "qvl/ieeelink.h"
#include "tests/gpib/scenario.h"
#include "tests/support/tkgpibd.h"

namespace qvl::gpib::testing {
namespace {

using test::buildPath;
using test::ScratchDir;
using test::Tkgpibd;

// The simulated vendor library as the test sees it (the same instance the library loads).
class VendorSim {
public:
  explicit VendorSim(const std::string &file = "libgpib32sim.so")
      : handle_(::dlopen(buildPath("lib/" + file).c_str(), RTLD_NOW)) {}
  ~VendorSim() {
    if (handle_)
      ::dlclose(handle_);
  }
  std::string calls() const {
    auto fn = reinterpret_cast<int (*)(char *, int)>(::dlsym(handle_, "gpib32sim_calls"));
    if (!fn)
      return "";
    std::string text(static_cast<size_t>(fn(nullptr, 0)) + 1, '\0');
    fn(text.data(), static_cast<int>(text.size()));
    text.pop_back();
    return text;
  }

  void *symbol(const char *name) const { return ::dlsym(handle_, name); }

private:
  void *handle_;
};

TEST(ThroughTheDriver, ScenarioGivesTheTableResults) {
  Tkgpibd daemon;
  ASSERT_TRUE(daemon.ready());
  ::setenv("QVL_GPIB_DRIVER", daemon.socket().c_str(), 1);
  VendorSim sim;
  EXPECT_EQ(runScenario(), expectedScenario(true));
  EXPECT_EQ(sim.calls(), "") << "the vendor library was used although the driver answered";
  EXPECT_EQ(daemon.stop(), 0);
}

TEST(WithoutTheDriver, ScenarioGivesTheSameResultsThroughTheVendorLibrary) {
  ScratchDir dir;
  ::setenv("QVL_GPIB_DRIVER", (dir.path() + "/nothing.sock").c_str(), 1);
  ::unsetenv("QVL_GPIB32");
  VendorSim sim;
  EXPECT_EQ(runScenario(), expectedScenario(false));
  EXPECT_EQ(sim.calls().rfind("ibfindA\nibsic\nibconfig 1 30\nibconfig 26 0\n", 0), 0u) << sim.calls();
}

// A board library with the Linux GPIB library's names, named by QVL_GPIB32, gives the
// same results; its status comes from the thread functions or from the variables. Each
// case loads a board library afresh into the same process, whose settings start over.
TEST(WithoutTheDriver, ScenarioGivesTheSameResultsThroughLinuxGpibNames) {
  struct Case {
    const char *file;
  } cases[] = {{"libgpibsim_thread.so"}, {"libgpibsim_vars.so"}};
  ScratchDir dir;
  ::setenv("QVL_GPIB_DRIVER", (dir.path() + "/nothing.sock").c_str(), 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ::setenv("QVL_GPIB32", buildPath(std::string("lib/") + c.file).c_str(), 1);
    VendorSim sim(c.file);
    auto reset = reinterpret_cast<void (*)()>(sim.symbol("gpib32sim_reset"));
    ASSERT_NE(reset, nullptr);
    reset();
    EXPECT_EQ(runScenario(), expectedScenario(false));
    EXPECT_EQ(sim.calls().rfind("ibfind\nibsic\nibconfig 1 30\nibconfig 26 0\n", 0), 0u) << sim.calls();
  }
}

TEST(WithoutTheCard, OpenFallsBackToTheVendorLibrary) {
  Tkgpibd daemon({"--absent"});
  ASSERT_TRUE(daemon.ready());
  ::setenv("QVL_GPIB_DRIVER", daemon.socket().c_str(), 1);
  ::unsetenv("QVL_GPIB32");
  VendorSim sim;
  EXPECT_EQ(runScenario(), expectedScenario(false));
  EXPECT_NE(sim.calls().find("ibfindA"), std::string::npos);
}

TEST(WithNeitherBackEnd, OpenAnswers7FFF) {
  Tkgpibd daemon({"--absent"});
  ASSERT_TRUE(daemon.ready());
  ::setenv("QVL_GPIB_DRIVER", daemon.socket().c_str(), 1);
  struct Case {
    const char *name;
    std::string vendor;
  } cases[] = {
      {"missing file", daemon.dir() + "/no-such-library.so"},
      {"relative name", "libgpib32sim.so"},
      {"library without the vendor calls", buildPath("lib/libieeelink.so")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("QVL_GPIB32", c.vendor.c_str(), 1);
    EXPECT_EQ(GPIBOpen(), 0x7FFF);
  }
  // Transfers without an open slot fail the way a failed driver call does.
  EXPECT_EQ(GPIBSendCom(0x3F), 0);
  EXPECT_EQ(GPIBCompCode(), 12);
}

TEST(Slots, EleventhOpenAnswers7FFFAndClosingFreesASlot) {
  Tkgpibd daemon;
  ASSERT_TRUE(daemon.ready());
  ::setenv("QVL_GPIB_DRIVER", daemon.socket().c_str(), 1);
  for (int16_t k = 0; k < 10; ++k)
    EXPECT_EQ(GPIBOpen(), k);
  EXPECT_EQ(GPIBOpen(), 0x7FFF);
  EXPECT_EQ(GPIBClose(4), 1);
  EXPECT_EQ(GPIBOpen(), 4);
  EXPECT_EQ(GPIBClose(10), 0);
  EXPECT_EQ(GPIBClose(-1), 0);
  for (int16_t k = 0; k < 10; ++k)
    EXPECT_EQ(GPIBClose(k), 1);
}

TEST(Arbitration, RequestWhileBusyMarksTheBusWanted) {
  Tkgpibd daemon;
  ASSERT_TRUE(daemon.ready());
  ::setenv("QVL_GPIB_DRIVER", daemon.socket().c_str(), 1);
  int16_t a = GPIBOpen(), b = GPIBOpen();
  EXPECT_EQ(GPIBIsBusy(), 0);
  EXPECT_EQ(GPIBRequest(12), 0);
  EXPECT_EQ(GPIBIsWanted(), 0);
  EXPECT_EQ(GPIBRequest(a), 1);
  EXPECT_EQ(GPIBIsWanted(), 0);
  EXPECT_EQ(GPIBRequest(b), 0);
  EXPECT_EQ(GPIBIsWanted(), 1);
  EXPECT_EQ(GPIBIsBusy(), 1);
  EXPECT_EQ(GPIBRelease(), 1);
  EXPECT_EQ(GPIBIsWanted(), 0);
  EXPECT_EQ(GPIBRelease(), 0);
  GPIBClose(a);
  GPIBClose(b);
}

TEST(ThroughTheDriver, SpecialByteEdgeCases) {
  Tkgpibd daemon;
  ASSERT_TRUE(daemon.ready());
  ::setenv("QVL_GPIB_DRIVER", daemon.socket().c_str(), 1);
  int16_t slot = GPIBOpen();
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(GPIBSendCom(0x3F), 1);
  const uint8_t eos = 0x84;
  EXPECT_EQ(GPIBWriteCom(&eos, 1), 1);
  EXPECT_EQ(GPIBCompCode(), 2);
  // The status read of GPIBCompCode is itself the last request now.
  EXPECT_EQ(GPIBCompCode(), 0);
  const uint8_t srq = 0x8C;
  EXPECT_EQ(GPIBWriteCom(&srq, 1), 0);
  EXPECT_EQ(GPIBCompCode(), 14);
  EXPECT_EQ(GPIBWriteCom(nullptr, 3), -1);
  EXPECT_EQ(GPIBWriteCom(&srq, -5), 0);
  GPIBClose(slot);
  // A closed slot's connection is not used any more.
  EXPECT_EQ(GPIBSendCom(0x3F), 0);
  EXPECT_EQ(GPIBCompCode(), 12);
}

TEST(ThroughTheDriver, DaemonGoneMakesTransfersFail) {
  auto daemon = std::make_unique<Tkgpibd>();
  ASSERT_TRUE(daemon->ready());
  ::setenv("QVL_GPIB_DRIVER", daemon->socket().c_str(), 1);
  int16_t slot = GPIBOpen();
  ASSERT_EQ(slot, 0);
  daemon.reset();
  uint8_t buf[4];
  EXPECT_EQ(GPIBReadDat(buf, 4), -1);
  EXPECT_EQ(GPIBCompCode(), 12);
  GPIBClose(slot);
}

TEST(Version, TextAndMajorVersion) {
  char buf[8] = "zzzzzzz";
  EXPECT_EQ(IeeelinkVersion(buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "5.01");
  char small[3] = "zz";
  EXPECT_EQ(IeeelinkVersion(small, 3), 5);
  EXPECT_STREQ(small, "5.");
  EXPECT_EQ(IeeelinkVersion(nullptr, 10), 5);
  EXPECT_EQ(IeeelinkVersion(small, 0), 5);
}

} // namespace
} // namespace qvl::gpib::testing
