// The send language, sent through the engine to an instrument on a pseudo-terminal.
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <map>

#include "tests/device/serial_definitions.h"
#include "tests/device/serial_rig.h"

namespace qvl::test {
namespace {

uint16_t modbusCrc(const std::string &frame) {
  boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
  crc.process_bytes(frame.data(), frame.size());
  return static_cast<uint16_t>(crc.checksum());
}

std::string withCrc(const std::string &frame) {
  uint16_t crc = modbusCrc(frame);
  return frame + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
}

class SendLanguage : public ::testing::Test {
protected:
  void SetUp() override {
    com = &rig.port(7);
    std::string qvd = header(7, 0, 100) + message(0, "");
    for (int c = 0; c < 6; ++c)
      qvd += chan(c, 0, 2);
    rig.module("Sender", qvd);
    ASSERT_EQ(rig.start(), 0);
  }
  // Sends text with the channels holding values; what the instrument got.
  std::string sent(const std::string &text, const std::map<int, std::string> &values = {}) {
    for (auto &[c, v] : values)
      rig.channel(0, c).value = v;
    rig.clock.advance(1);
    EXPECT_EQ(rig.engine().send(0, text, false, true), 0) << text;
    return com->received();
  }
  SerialRig rig;
  PtyInstrument *com = nullptr;
};

TEST_F(SendLanguage, ModbusRequestEndsWithThePublishedCrc) {
  ASSERT_EQ(modbusCrc("123456789"), 0x4B37);
  std::string frame("\x01\x03\x00\x00\x00\x02", 6);
  EXPECT_EQ(sent(R"(\C(1)\C(3)\C(0)\C(0)\C(0)\C(2)\Z)"), withCrc(frame));
  EXPECT_EQ(withCrc(frame).substr(6), "\xC4\x0B");
}

TEST_F(SendLanguage, SequencesInsertTheirBytes) {
  struct Case {
    std::string text;
    std::map<int, std::string> values;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {R"(SP\E(2)\C(13))", {{2, "12.5"}}, "SP12.5\r"},
      {R"(\P(4)0\P(5)3\C(0))", {{4, "1"}, {5, "1"}}, "\x09"},
      {R"(\P(4)0\P(5)3\C(0))", {{4, "0"}, {5, "1"}}, "\x08"},
      {R"(\J(3))", {{3, "40000"}}, "\xFF\x7F"},
      {R"(\J(3))", {{3, "-1"}}, "\xFF\xFF"},
      {R"(\L(3))", {{3, "-1"}}, std::string("\0\0", 2)},
      {R"(\K(3)\M(3))", {{3, "258"}}, "\x01\x02\x01\x02"},
      {R"(\M(3))", {{3, "70000"}}, "\xFF\xFF"},
      {R"(\N(3)\N(4))", {{3, "-200"}, {4, "-1"}}, "\x80\xFF"},
      {R"(\O(3))", {{3, "12.7"}}, "\x0C"},
      {R"(\H(3))", {{3, "1a2B"}}, "\x10\x2B"},
      {R"(\H(3))", {{3, ""}}, std::string("\0", 1)},
      {R"(\H(3))", {{3, "ABC"}}, "\xAB"},
      {R"(\R(3))", {{3, "1.5"}}, std::string("\x3F\xC0\0\0", 4)},
      {R"(\Q(3))", {{3, "1.5"}}, std::string("\0\0\xC0\x3F", 4)},
      {R"(\P(3)1A)", {{3, "1"}}, "C"},
      {R"(\P(3)1A)", {{3, "0"}}, "A"},
      {R"(\p(3)1\c(65)\P(3)1\\)", {{3, "1"}}, "C\\"}, // lower-case letters; \\ is not changed by bits
      {R"(\E3)", {}, "E3"},
      {R"(a\E(1234)b)", {}, "aE(1234)b"},
      {R"(\E(9)x\X(2)y\E(-1)z)", {{2, "v"}}, "xyz"}, // no channel 9 or -1; X means nothing
      {R"(\E(  2)\E(+2)\E())", {{2, "v"}, {0, "w"}}, "vvw"},
      {"end\\", {}, "end"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sent(c.text, c.values), c.bytes);
  }
}

// Bytes that go out through the 80-byte rule (or a full buffer) are counted into the CRC
// register, so \Z still covers the whole frame.
TEST_F(SendLanguage, LongFramesKeepTheirCrc) {
  std::string seventy(70, 'a'), thirty(30, 'b'), twelve = "123456789012";
  EXPECT_EQ(sent(seventy + R"(\E(1))" + thirty + R"(\Z)", {{1, twelve}}), withCrc(seventy + twelve + thirty));
  std::string long_(250, 'x');
  EXPECT_EQ(sent(long_ + R"(\Z)"), withCrc(long_));
}

TEST_F(SendLanguage, InsertionsClearTheWritePendingFlagOfTheirChannel) {
  for (int c = 0; c < 3; ++c)
    rig.channel(0, c).flags |= dev::serial::InstrumentChannel::kWritePending;
  sent(R"(\E(0)\X(1)\C(2))", {{0, "1"}});
  EXPECT_FALSE(rig.channel(0, 0).flags & dev::serial::InstrumentChannel::kWritePending);
  EXPECT_FALSE(rig.channel(0, 1).flags & dev::serial::InstrumentChannel::kWritePending);
  EXPECT_TRUE(rig.channel(0, 2).flags & dev::serial::InstrumentChannel::kWritePending) << "\\C names no channel";
}

TEST_F(SendLanguage, StepwiseSendWaitsForTheIdleTimeWithoutSendingAndResumes) {
  rig.engine().module(0).idletime = 100;
  rig.engine().module(0).lastExchangeEnd = rig.clock.nowMs();
  EXPECT_EQ(rig.engine().send(0, std::string("AB"), true, true), 1105);
  EXPECT_EQ(com->received(), "");
  rig.clock.advance(101);
  EXPECT_EQ(rig.engine().send(0, std::string("AB"), true, false), 0);
  EXPECT_EQ(com->received(), "AB");
}

TEST_F(SendLanguage, ClosedPortMakesAShortWrite) {
  int32_t handle = rig.engine().portOf(0).handle;
  rig.engine().portOf(0).handle = 0; // as a port that was never opened
  rig.clock.advance(1);
  EXPECT_EQ(rig.engine().send(0, std::string("X"), false, true), 1102);
  EXPECT_EQ(rig.engine().send(0, std::string(""), false, true), 0) << "nothing to write, nothing short";
  rig.engine().portOf(0).handle = handle;
}

// A pause in the middle of a prompt: what came before it goes out at once and stays
// outside the CRC, and the rest follows once the idle time has passed again. A
// synchronous exchange that would have to wait longer than its timeout stops there,
// and the read answers 114.
TEST(SendPause, WritesWhatCameBeforeAndLetsTheIdleTimePass) {
  struct Case {
    int idletime;
    std::string reply;
    int16_t outcome;
    std::string bytes;
    uint32_t slept;
  };
  const Case cases[] = {
      {30, "7", 0, "AB" + withCrc("C"), 30},
      {200, "READ failed", 114, "AB", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("idletime " + std::to_string(c.idletime));
    SerialRig rig;
    PtyInstrument &com = rig.port(7);
    rig.module("Paused", header(7, 0, 100, 1000, c.idletime) + message(0, "") +
                             message(1, R"t(AB\W\E(1)\Z)t", R"t(\E(0)"\C(013)")t") + chan(0, 1, 1, "V") +
                             chan(1, 1, 5, "Code"));
    ASSERT_EQ(rig.start(), 0);
    rig("WRITE Code C");
    rig.clock.advance(1000);
    rig.reply(7, 50 + c.idletime, "7\r");
    EXPECT_EQ(rig("READ V"), c.reply);
    EXPECT_EQ(rig.last(), c.outcome);
    EXPECT_EQ(com.received(), c.bytes);
    EXPECT_EQ(rig.waits->slept, c.slept);
  }
}

// Step by step, the pause hands the device back: "A" goes out, "B" only once the idle
// time has passed, some background steps later.
TEST(SendPause, StepwiseExchangeResumesAfterTheIdleTime) {
  SerialRig rig;
  PtyInstrument &com = rig.port(7);
  rig.module("Polled", header(7, 1, 100, 1000, 50) + message(0, "") + message(1, R"t(A\WB)t") + chan(0, 1, 1));
  ASSERT_EQ(rig.start(), 0);
  rig.clock.advance(1000);
  rig.tick();
  EXPECT_EQ(com.received(), "A");
  for (int step = 0; step < 4; ++step)
    rig.tick();
  EXPECT_EQ(com.received(), "") << "40 ms after the pause";
  rig.tick();
  rig.tick();
  EXPECT_EQ(com.received(), "B");
}

} // namespace
} // namespace qvl::test
