// The vendor-library mapping of the library, on Ieeelink objects that load the simulated
// board library, checked against the calls the board saw.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <sys/stat.h>

#include "gpib/ieeelink.h"
#include "ieeedrv/status.h"
#include "tests/gpib/tkgpibd_process.h"

namespace qvl::gpib::testing {
namespace {

std::string simPath() { return buildDir() + "/lib/libgpib32sim.so"; }

class Fallback : public ::testing::Test {
protected:
  Fallback() : handle_(::dlopen(simPath().c_str(), RTLD_NOW)), link_(paths(simPath())) {}
  ~Fallback() override {
    if (handle_)
      ::dlclose(handle_);
  }
  void SetUp() override {
    ASSERT_NE(handle_, nullptr);
    reinterpret_cast<void (*)()>(::dlsym(handle_, "gpib32sim_reset"))();
    ASSERT_EQ(link_.open(), 0) << link_.lastError();
    ASSERT_TRUE(link_.fallbackMode());
    clearCalls();
  }

  IeeelinkPaths paths(std::string vendor) {
    return {[this] { return dir_.path() + "/no-driver.sock"; }, [vendor] { return vendor; }};
  }
  std::string calls() {
    auto fn = reinterpret_cast<int (*)(char *, int)>(::dlsym(handle_, "gpib32sim_calls"));
    std::string text(static_cast<size_t>(fn(nullptr, 0)) + 1, '\0');
    fn(text.data(), static_cast<int>(text.size()));
    text.pop_back();
    return text.substr(seen_);
  }
  void clearCalls() {
    seen_ = 0;
    seen_ = calls().size();
  }
  int16_t com(std::vector<uint8_t> bytes) { return link_.writeCom(bytes.data(), static_cast<int16_t>(bytes.size())); }

  TempDir dir_;
  void *handle_;
  Ieeelink link_;
  size_t seen_ = 0;
};

TEST_F(Fallback, PauseTimeOutFollowsTheFactor) {
  struct Case {
    uint8_t factor;
    int pause;   // the time-out code of the pause
    int restore; // the time-out code afterwards (time-out on, set by 0x88 to 9 first)
  } cases[] = {
      {0, 5, 9}, {1, 5, 9}, {2, 7, 9}, {3, 7, 9}, {4, 8, 9}, {5, 8, 9}, {6, 9, 9}, {12, 10, 10}, {200, 14, 14},
  };
  com({0x88});
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.factor));
    com({0x87, c.factor});
    clearCalls();
    EXPECT_EQ(com({0x93}), 1);
    EXPECT_EQ(calls(), "ibconfig 3 " + std::to_string(c.pause) + "\nibwait 0x4002\nibconfig 3 " +
                           std::to_string(c.restore) + "\n");
  }
  // With the time-out off the pause ends with the time-out off again.
  com({0x89});
  clearCalls();
  com({0x93});
  EXPECT_EQ(calls(), "ibconfig 3 14\nibwait 0x4002\nibconfig 3 0\n");
}

TEST_F(Fallback, FactorReachesTheBoardOnlyInLongMode) {
  com({0x87, 20});
  EXPECT_EQ(calls(), "");
  com({0x92});
  EXPECT_EQ(calls(), "ibconfig 3 11\n");
  clearCalls();
  com({0x87, 60, 0x92});
  // The time-out is on already: 0x92 does not set it again.
  EXPECT_EQ(calls(), "ibconfig 3 13\n");
  uint8_t status[8];
  link_.readCom(status, 8);
  EXPECT_EQ(status[4], 60);
  EXPECT_EQ(status[7], 0x04);
  EXPECT_EQ(status[2] & 0x02, 0x02);
}

TEST_F(Fallback, SettingsAreSentOnlyWhenTheyChange) {
  com({0x84, 0x00, 0x85, 0x85, 0x8A, 0x8A, 0x86, 0x86});
  EXPECT_EQ(calls(), "ibconfig 12 1\nibconfig 4 1\nibconfig 12 0\n");
}

TEST_F(Fallback, TheBoardIsAddressedOnceForReadsInARow) {
  com({0x3F, 0x45});
  clearCalls();
  uint8_t buf[8];
  link_.readDat(buf, 8);
  link_.readDat(buf, 8);
  EXPECT_EQ(calls(), "ibcmd 2\nibrd 8\nibrd 8\n");
  com({0x8B});
  clearCalls();
  link_.readDat(buf, 8);
  EXPECT_EQ(calls(), "ibcmd 2\nibrd 8\n");
  // A status read of more than 2 bytes also gives up the role.
  link_.readCom(buf, 3);
  clearCalls();
  link_.readDat(buf, 8);
  EXPECT_EQ(calls(), "ibcmd 2\nibrd 8\n");
}

TEST_F(Fallback, SpecialBytesWithoutParameterEndTheCallBeforeThem) {
  EXPECT_EQ(com({0x85, 0x84}), 1);
  EXPECT_EQ(link_.compCode(), kStatusNoEosChar);
  clearCalls();
  EXPECT_EQ(com({0x87}), 0);
  EXPECT_EQ(link_.compCode(), kStatusNoFactor);
  // Unsupported bytes are consumed and do nothing.
  EXPECT_EQ(com({0x8E, 0x8F, 0x90, 0x91}), 4);
  EXPECT_EQ(link_.compCode(), 0);
  EXPECT_EQ(calls(), "");
  // The service request wait is bounded.
  EXPECT_EQ(com({0x8C}), 1);
  EXPECT_EQ(calls(), "ibwait 0x1000\n");
}

TEST_F(Fallback, HungListenerTimesOutAsNine) {
  com({0x3F, 0x2C});
  EXPECT_EQ(link_.writeDat(reinterpret_cast<const uint8_t *>("x"), 1), 0);
  EXPECT_EQ(link_.compCode(), kStatusSendTimeout);
  // With the time-out off the wait still ends.
  com({0x89, 0x3F, 0x2C});
  EXPECT_EQ(link_.writeDat(reinterpret_cast<const uint8_t *>("x"), 1), 0);
  EXPECT_EQ(link_.compCode(), kStatusSendTimeout);
}

TEST_F(Fallback, UseCountKeepsTheLibraryWhileSlotsAreOpen) {
  EXPECT_EQ(link_.open(), 1);
  EXPECT_EQ(calls(), "") << "a second open reuses the loaded library";
  EXPECT_EQ(link_.close(0), 1);
  EXPECT_EQ(com({0x3F}), 1);
  EXPECT_EQ(link_.close(1), 1);
  EXPECT_EQ(com({0x3F}), -1);
}

TEST(FallbackLoading, LibraryOthersMayChangeIsRefused) {
  TempDir dir;
  std::string copy = dir.path() + "/libgpib32sim.so";
  std::filesystem::copy_file(simPath(), copy);
  Ieeelink link({[&] { return dir.path() + "/no-driver.sock"; }, [&] { return copy; }});
  ::chmod(copy.c_str(), 0755);
  int16_t slot = link.open();
  EXPECT_EQ(slot, 0) << link.lastError();
  link.close(slot);
  ::chmod(copy.c_str(), 0777);
  EXPECT_EQ(link.open(), kNoSlot);
  EXPECT_NE(link.lastError().find("changed by others"), std::string::npos);
}

} // namespace
} // namespace qvl::gpib::testing
