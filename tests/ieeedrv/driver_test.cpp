// Request handling: I/O control codes, packet checks, special command bytes, status bytes.
#include <gtest/gtest.h>

#include "gpibcommon/protocol.h"
#include "tests/ieeedrv/sim_fixture.h"

namespace qvl::gpib::testing {
namespace {

class Requests : public SimDriver {};

TEST_F(Requests, ControlCodes) {
  struct Case {
    uint32_t code;
    int32_t result;
  } cases[] = {{kIoctlOpen, 0}, {kIoctlClose, 0}, {0x9C42E404u, -1}, {1, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    Reply r = call(packet(kOpReadStatus, 2), 6, c.code);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.returned, 0u);
  }
}

// Packets the driver refuses before running anything: the status, and 2 bytes returned
// when the output has room for them.
TEST_F(Requests, RefusedPacketsGetAStatusOnly) {
  struct Case {
    const char *name;
    std::vector<uint8_t> input;
    size_t outputSize;
    uint32_t returned;
    uint16_t status;
  } cases[] = {
      {"unknown operation", packet(4, 0), 4, 2, kStatusUnknownOperation},
      {"unknown operation, no room", packet(7, 0), 1, 0, 0},
      {"read data, output too small", packet(kOpReadData, 10), 3, 2, kStatusOutputTooSmall},
      {"read status, output too small", packet(kOpReadStatus, 8), 11, 2, kStatusOutputTooSmall},
      {"write, output of 1", packet(kOpWriteData, 0), 1, 0, 0},
      {"no header", {0, 0}, 4, 2, kStatusShortRequest},
      {"empty", {}, 4, 2, kStatusShortRequest},
      {"fewer bytes than the count", packet(kOpWriteCommands, 3, {0x3F}), 4, 2, kStatusShortRequest},
      {"data shorter than the count", packet(kOpWriteData, 100, {'a'}), 4, 2, kStatusShortRequest},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.input, c.outputSize);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.returned, c.returned);
    if (c.returned) {
      EXPECT_EQ(r.status, c.status);
    }
  }
  // None of them ran, so the last status is still that of load.
  EXPECT_EQ(driver.settings().lastStatus, 0);
  EXPECT_EQ(driver.controller().mode(), kModeUnset);
}

TEST_F(Requests, CommandStreams) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    uint16_t status;
    uint16_t count;
  } cases[] = {
      {"EOS character and EOS on", {0x84, 0x0A, 0x85}, kStatusDone, 3},
      {"0x87 at the end counts", {0x85, 0x87}, kStatusNoFactor, 2},
      {"0x84 alone", {0x84}, kStatusNoEosChar, 1},
      {"byte above 0x93 stops", {0x3F, 0x94, 0x3F}, kStatusAboveSpecial, 1},
      {"0xFF", {0xFF}, kStatusAboveSpecial, 0},
      {"service request wait unsupported", {0x85, 0x8C}, kStatusUnsupported, 1},
      {"0x8E unsupported", {0x8E}, kStatusUnsupported, 0},
      {"0x91 unsupported", {0x91}, kStatusUnsupported, 0},
      {"empty stream", {}, kStatusDone, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = commands(c.bytes);
    EXPECT_EQ(r.returned, 4u);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(driver.settings().lastStatus, c.status);
  }
  EXPECT_EQ(driver.settings().eosChar, 0x0A);
  EXPECT_TRUE(driver.settings().eosOn);
}

TEST_F(Requests, SettingsBeforeAFailureStay) {
  // 0x87 with 7 and 0x8A take effect before 0xA0 stops the stream, so 0x8B never runs and the
  // count is 3.
  Reply r = commands({0x87, 7, 0x8A, 0xA0, 0x8B});
  EXPECT_EQ(r.status, kStatusAboveSpecial);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(driver.settings().factor, 7);
  EXPECT_TRUE(driver.settings().eoiOnLast);
}

TEST_F(Requests, PollBudgetFollowsTheFactorOnlyOn0x88And0x92) {
  // 0x87 alone stores the factor and leaves the budget at 500; 0x88 then gives 3·500=1500.
  commands({0x87, 3});
  EXPECT_EQ(driver.settings().pollBudget, 500u);
  commands({0x88});
  EXPECT_EQ(driver.settings().pollBudget, 1500u);
  // 0x92 uses the factor squared: 255·255·500, and it also sets longMode, which 0x89 clears along
  // with timeoutOn.
  commands({0x87, 255, 0x92});
  EXPECT_EQ(driver.settings().pollBudget, 255u * 255u * 500u);
  EXPECT_TRUE(driver.settings().longMode);
  commands({0x89});
  EXPECT_FALSE(driver.settings().timeoutOn);
  EXPECT_FALSE(driver.settings().longMode);
}

TEST_F(Requests, StatusBytes) {
  // At load: EOS 0x13, factor 1, time-out on (0x02) and ATN asserted by the IFC of
  // initialisation (0x40).
  Reply atLoad = readStatus(12);
  EXPECT_EQ(atLoad.count, 12);
  EXPECT_EQ(atLoad.data, (std::vector<uint8_t>{0, 0, 0x42, 0x13, 1, 1, 7, 2, 0, 0, 0, 0}));

  // REN on, factor 9 with 0x92, EOI on the last byte, EOS on with '\r', and finally a listen
  // address with no instrument behind it.
  commands({0x81, 0x87, 9, 0x92, 0x8A, 0x85, 0x84, '\r', 0x3F, 0x20 + kSimSilentAddress});
  writeData("x"); // no listener: status 4
  Reply s = readStatus(8);
  // Status byte 2 is built from the settings bits just made; byte 3 is the EOS character and byte
  // 4 the factor.
  EXPECT_EQ(s.data, (std::vector<uint8_t>{0, kStatusNoListener, 0x80 | 0x04 | 0x02 | 0x01, '\r', 9, 1, 7, 6}));
  // Status byte 1 is the status of the request before: here the read status itself.
  EXPECT_EQ(readStatus(2).data, (std::vector<uint8_t>{0, 0}));
}

TEST_F(Requests, QueryAndAnswer) {
  commands({0x3F, 0x20 + kSimTalkerAddress});
  Reply w = writeData("*IDN?\n");
  EXPECT_EQ(w.status, kStatusDone);
  EXPECT_EQ(w.count, 6);
  commands({0x3F, 0x40 + kSimTalkerAddress});
  Reply r = readData(100);
  EXPECT_EQ(r.status, kStatusEnd);
  EXPECT_EQ(text(r.data), std::string(kSimTalkerIdentity) + "\n");
  // The reply holds the 4-byte header plus the answer text.
  EXPECT_EQ(r.returned, 4 + r.data.size());
}

TEST_F(Requests, ReadEndsOnEoiAfterFourBytesOfTen) {
  commands({0x3F, 0x20 + kSimTalkerAddress});
  // The talker prepares four bytes, so a read of up to 10 ends on EOI after 4.
  writeData("BLOCK? 4\n");
  commands({0x3F, 0x40 + kSimTalkerAddress});
  Reply r = readData(10);
  EXPECT_EQ(r.status, kStatusEnd);
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(text(r.data), "ABCD");
}

TEST_F(Requests, ReadEndsOnTheEosCharacterUnlessEoiCameWithIt) {
  // Comma becomes the EOS character and EOS is turned on before the talker gets its query.
  commands({0x84, ',', 0x85, 0x3F, 0x20 + kSimTalkerAddress});
  writeData("*IDN?\n");
  commands({0x3F, 0x40 + kSimTalkerAddress});
  Reply r = readData(100);
  EXPECT_EQ(r.status, kStatusEos);
  EXPECT_EQ(text(r.data), "QVL,");
  // The answer ends with a line feed sent with EOI: EOI wins over EOS.
  commands({0x84, '\n'});
  commands({0x3F, 0x40 + kSimTalkerAddress});
  Reply rest = readData(100);
  EXPECT_EQ(rest.status, kStatusEnd);
  EXPECT_EQ(text(rest.data), "SIMTALKER,0,1.0\n");
}

TEST_F(Requests, ReadFromASilentAddressTimesOut) {
  commands({0x3F, 0x40 + kSimSilentAddress});
  Reply r = readData(5);
  EXPECT_EQ(r.status, kStatusReadTimeout);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.returned, 4u);
}

// No instruments are attached, so the lone 0x3F finds no listener and the count stays 0.
TEST(RequestsWithoutInstruments, CommandByteFindsNobody) {
  SimBus bus;
  SimTms9914 chip(bus);
  Driver driver(chip);
  driver.load();
  std::vector<uint8_t> out(4);
  // Operation 0 with count 1 and a single command byte, 0x3F.
  driver.deviceIoControl(kIoctlRequest, std::vector<uint8_t>{0, 0, 1, 0, 0x3F}, out);
  EXPECT_EQ(out[0], kStatusNoListener);
  EXPECT_EQ(out[2], 0);
}

} // namespace
} // namespace qvl::gpib::testing
