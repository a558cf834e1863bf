// Register sequences of the chip access, checked against the simulated chip's trace.
#include <gtest/gtest.h>

#include "gpibcommon/protocol.h"
#include "tests/ieeedrv/sim_fixture.h"

namespace qvl::gpib::testing {
namespace {

using namespace tms9914;
using Access = RegisterAccess;

// Builds an expected register write with a repeat of 1. Reads are spelled out in full, as at 260,
// because W only builds writes.
constexpr Access W(uint8_t reg, uint8_t value) { return {true, reg, value, 1}; }

// Each test starts with the standard bus, tracing on and the driver already loaded by SimDriver,
// so the load's accesses are in the trace until a test clears it.
class ChipAccess : public SimDriver {};

// The controller is built directly on a traced chip, and the whole trace is compared, including
// the single read of register 3 that returns 0x90.
TEST(ChipInitialisation, RunsTheResetSequenceAndFindsTheCard) {
  SimBus bus;
  populateStandardBus(bus);
  SimTms9914 chip(bus);
  chip.setTracing(true);
  DriverSettings settings;
  Controller controller(chip, settings, kDefaultBase, 1000);
  EXPECT_TRUE(controller.initialise());
  std::vector<Access> expected = {W(2, 0x08), W(3, 0x80), W(0, 0x00), W(1, 0x01), W(3, 0x8F), W(3, 0x00),
                                  W(3, 0x83), {false, 3, 0x90, 1}, W(3, 0x0F)};
  EXPECT_EQ(chip.trace(), expected);
  EXPECT_FALSE(settings.hardwareAbsent);
  EXPECT_EQ(controller.mode(), kModeUnset);
}

// Made with present false and no instruments attached, so the load has to notice the missing card.
TEST(ChipInitialisation, AbsentCardIsNotedAndEveryRequestAnswers255) {
  SimBus bus;
  SimTms9914 chip(bus, kDefaultBase, false);
  Driver driver(chip);
  driver.load();
  EXPECT_TRUE(driver.settings().hardwareAbsent);
  std::vector<uint8_t> out(6, 0xEE);
  // The packet is little-endian: operation 1 with count 2. Only the 4-byte header comes back,
  // holding status 255 and count 0.
  IoctlResult r = driver.deviceIoControl(kIoctlRequest, std::vector<uint8_t>{1, 0, 2, 0}, out);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.returned, 4u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 0}));
}

TEST_F(ChipAccess, FirstCommandByteTakesControlThenLaterOnesDoNot) {
  // Clearing the trace keeps only the accesses made by this call.
  chip.clearTrace();
  EXPECT_EQ(commands({0x3F, 0x25}).status, kStatusDone);
  // The four aux writes come before the two bytes go out, and they leave the mode at 0x82.
  EXPECT_EQ(chip.writesTo(kAuxCommand), (std::vector<uint8_t>{0x0C, 0x09, 0x8A, 0x82}));
  EXPECT_EQ(chip.writesTo(kDataOut), (std::vector<uint8_t>{0x3F, 0x25}));
  EXPECT_EQ(driver.controller().mode(), 0x82);
  EXPECT_TRUE(bus.instrument(kSimTalkerAddress)->listening());
}

TEST_F(ChipAccess, AfterStandbyACommandByteDoesNotTakeControlAgain) {
  // This call takes control already, so afterwards only standby is written for 0x8D.
  commands({0x3F, 0x20 + kSimListenerAddress});
  chip.clearTrace();
  // 0x8D counts as one of the two bytes taken.
  EXPECT_EQ(commands({0x8D, 0x41}).count, 2);
  // The mode still says command mode, so only standby is written, and the byte goes out
  // without ATN: the listener takes it as data.
  EXPECT_EQ(chip.writesTo(kAuxCommand), (std::vector<uint8_t>{0x0B}));
  EXPECT_FALSE(chip.atn());
  const auto &got = static_cast<SimListener *>(bus.instrument(kSimListenerAddress))->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, 0x41);
}

TEST_F(ChipAccess, WriteDataBecomesTalkerAndSendsEoiWithTheLastByteOnly) {
  // 0x8A is the setting that puts EOI on the last byte (see SettingsBeforeAFailureStay); the
  // listener is addressed in the same call.
  commands({0x3F, 0x29, 0x8A});
  chip.clearTrace();
  Reply r = writeData("ABCDE");
  EXPECT_EQ(r.status, kStatusDone);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(chip.writesTo(kAuxCommand), (std::vector<uint8_t>{0x09, 0x8A, 0x05, 0x0B, 0x08}));
  const auto &got = static_cast<SimListener *>(bus.instrument(kSimListenerAddress))->received();
  ASSERT_EQ(got.size(), 5u);
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].value, "ABCDE"[k]);
    // Only index 4, the 'E', carries EOI.
    EXPECT_EQ(got[k].eoi, k == 4);
  }
  // An idle talker (mode 2) is set up again by the next write.
  EXPECT_EQ(driver.controller().mode(), kModeTalkerIdle);
  chip.clearTrace();
  writeData("F");
  // The same five aux writes again, because the idle talker mode forces a fresh set-up.
  EXPECT_EQ(chip.writesTo(kAuxCommand), (std::vector<uint8_t>{0x09, 0x8A, 0x05, 0x0B, 0x08}));
}

TEST_F(ChipAccess, ReadRightAfterLoadingRunsNoListenerSetUp) {
  chip.clearTrace();
  // Nothing is addressed to talk, so the read times out after writing only aux 0x02, and the mode
  // becomes listener released.
  Reply r = readData(4);
  EXPECT_EQ(r.status, kStatusReadTimeout);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(chip.writesTo(kAuxCommand), (std::vector<uint8_t>{0x02}));
  EXPECT_EQ(driver.controller().mode(), kModeListenerReleased);
}

TEST_F(ChipAccess, SecondReadRepeatsTheSetUpButNotAfterATimeOut) {
  // These five aux writes start a listener read; each read in the listener mode begins with them.
  const std::vector<uint8_t> setUp = {0x0A, 0x89, 0x05, 0x02, 0x0B};
  commands({0x3F, 0x25});
  // The talker then holds six bytes, "ABCDEF", which the two reads below split 3 and 3.
  writeData("BLOCK? 6\n");
  commands({0x3F, 0x45});
  chip.clearTrace();
  Reply first = readData(3);
  EXPECT_EQ(text(first.data), "ABC");
  std::vector<uint8_t> aux = chip.writesTo(kAuxCommand);
  EXPECT_EQ(std::vector<uint8_t>(aux.begin(), aux.begin() + 5), setUp);
  EXPECT_EQ(driver.controller().mode(), kModeListener);

  chip.clearTrace();
  Reply second = readData(10);
  EXPECT_EQ(text(second.data), "DEF");
  EXPECT_EQ(second.status, kStatusEnd);
  aux = chip.writesTo(kAuxCommand);
  EXPECT_EQ(std::vector<uint8_t>(aux.begin(), aux.begin() + 5), setUp);

  // Nothing is left to read, so this read times out and moves the mode to listener released.
  Reply timedOut = readData(2);
  EXPECT_EQ(timedOut.status, kStatusReadTimeout);
  EXPECT_EQ(driver.controller().mode(), kModeListenerReleased);
  chip.clearTrace();
  readData(1);
  // Mode 5: neither the set-up nor a release; the holdoff was released already.
  EXPECT_TRUE(chip.writesTo(kAuxCommand).empty());
}

TEST(ChipReceive, EosCharacterAbove0x7FMatches) {
  SimBus bus;
  // The talker at address 3 sends '1', 0x8A and '2', with EOI only on '2'.
  bus.attach(std::make_unique<ScriptedTalker>(3, std::vector<BusByte>{{'1', false}, {0x8A, false}, {'2', true}}));
  SimTms9914 chip(bus);
  Driver driver(chip);
  driver.load();
  auto call = [&](std::vector<uint8_t> in, size_t outSize) {
    std::vector<uint8_t> out(outSize);
    driver.deviceIoControl(kIoctlRequest, in, out);
    return out;
  };
  // Sets EOS character 0x8A, turns EOS on, then sends 0x3F and 0x43 (0x40 plus 3) to address the
  // talker.
  call({0, 0, 5, 0, 0x84, 0x8A, 0x85, 0x3F, 0x43}, 4);
  // The data start at out[4], so out[5] is the second byte: the read stops on 0x8A with a count of
  // 2 and never reaches '2'.
  auto out = call({3, 0, 10, 0}, 14);
  EXPECT_EQ(out[0], kStatusEos);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[5], 0x8A);
}

struct SpecialCase {
  const char *name;
  std::vector<uint8_t> bytes;
  std::vector<Access> writes;
};

TEST_F(ChipAccess, SpecialBytesWriteTheirRegisterSequences) {
  // Only writes are compared, since reads are filtered out below. The settings-only row expects no
  // register writes at all, even though it holds eleven bytes.
  const SpecialCase cases[] = {
      {"IFC", {0x80}, {W(2, 0x08), W(3, 0x8F), W(3, 0x10), W(3, 0x0F)}},
      {"REN on", {0x81}, {W(2, 0x08), W(3, 0x90)}},
      {"REN off", {0x82}, {W(2, 0x08), W(3, 0x10)}},
      {"parallel poll", {0x83}, {W(3, 0x8E), W(3, 0x0E)}},
      {"standby", {0x8D}, {W(3, 0x0B)}},
      {"settings only", {0x84, 0x0A, 0x85, 0x86, 0x87, 2, 0x88, 0x89, 0x8A, 0x8B, 0x92}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    chip.clearTrace();
    Reply r = commands(c.bytes);
    EXPECT_EQ(r.status, kStatusDone);
    // Every byte of each row is taken, so count equals the row's length.
    EXPECT_EQ(r.count, c.bytes.size());
    std::vector<Access> writes;
    for (const auto &a : chip.trace())
      if (a.write)
        writes.push_back(a);
    EXPECT_EQ(writes, c.writes);
  }
}

TEST_F(ChipAccess, ParallelPollKeepsTheResponseAsStatusByteZero) {
  commands({0x83});
  // The listeners answer on line 1; the talker has nothing to say yet.
  EXPECT_EQ(readStatus(1).data, (std::vector<uint8_t>{0x02}));
  commands({0x3F, 0x25});
  writeData("*IDN?\n");
  commands({0x83});
  // Once the talker has a query to answer, bit 0 joins the listeners' bit 1.
  EXPECT_EQ(readStatus(1).data, (std::vector<uint8_t>{0x03}));
}

TEST_F(ChipAccess, PauseReadsTheBusStatusTwiceTheSquaredBudget) {
  // The expected bus status reads are 2·f²·500: 0 for factor 0, 1000 for factor 1, 9000 for factor
  // 3.
  for (uint8_t factor : {0, 1, 3}) {
    SCOPED_TRACE(static_cast<int>(factor));
    commands({0x87, factor});
    chip.clearTrace();
    commands({0x93});
    uint64_t reads = 0;
    for (const auto &a : chip.trace())
      if (!a.write && a.reg == kBusStatus)
        reads += a.repeat;
    EXPECT_EQ(reads, 2ull * factor * factor * 500);
  }
}

TEST_F(ChipAccess, NoListenerIsReportedAndTheFailedByteWaitsAgain) {
  commands({0x3F, 0x20 + kSimSilentAddress});
  Reply r = writeData("xy");
  EXPECT_EQ(r.status, kStatusNoListener);
  EXPECT_EQ(r.count, 0);
  // The mode stays talker busy, which is why the next write skips the set-up.
  EXPECT_EQ(driver.controller().mode(), kModeTalkerBusy);
  // The talker is not set up again, and the earlier byte still finds nobody.
  EXPECT_EQ(writeData("z").status, kStatusNoListener);
  // Taking control drops it; addressing a real listener then works.
  EXPECT_EQ(commands({0x3F, 0x20 + kSimListenerAddress}).status, kStatusDone);
  EXPECT_EQ(writeData("ok").count, 2);
}

TEST_F(ChipAccess, HungListenerTimesOutAfterExactlyTheBudget) {
  // 0x88 sets the poll budget to factor·500, so a factor of 2 gives 1000 polls of interrupt status
  // 0.
  commands({0x87, 2, 0x88, 0x3F, 0x20 + kSimHungAddress});
  chip.clearTrace();
  Reply r = writeData("x");
  EXPECT_EQ(r.status, kStatusSendTimeout);
  uint64_t polls = 0;
  for (const auto &a : chip.trace())
    if (!a.write && a.reg == kIntStatus0)
      polls += a.repeat;
  EXPECT_EQ(polls, 1000u);
}

TEST_F(ChipAccess, FactorZeroMakesEveryWaitEndAtOnce) {
  // With factor 0, 0x88 makes the budget 0, so both waits end without a single poll of interrupt
  // status 0.
  commands({0x3F, 0x20 + kSimListenerAddress, 0x87, 0, 0x88});
  chip.clearTrace();
  EXPECT_EQ(writeData("x").status, kStatusSendTimeout);
  EXPECT_EQ(readData(1).status, kStatusReadTimeout);
  for (const auto &a : chip.trace())
    EXPECT_FALSE(!a.write && a.reg == kIntStatus0);
}

class UntimedWaits : public SimDriver {
protected:
  // The fixture loads with these options in place of the defaults.
  UntimedWaits() : SimDriver(true, DriverOptions{tms9914::kDefaultBase, 500, 3000}) {}
};

TEST_F(UntimedWaits, WithTheTimeOutOffAWaitStillEnds) {
  // 0x89 turns timeoutOn off, yet both the write and the read below still end with their time-out
  // status.
  commands({0x89, 0x3F, 0x20 + kSimHungAddress});
  Reply w = writeData("x");
  EXPECT_EQ(w.status, kStatusSendTimeout);
  commands({0x3F, 0x40 + kSimSilentAddress});
  Reply r = readData(1);
  EXPECT_EQ(r.status, kStatusReadTimeout);
  EXPECT_FALSE(driver.settings().timeoutOn);
}

} // namespace
} // namespace qvl::gpib::testing
