// qvldebug send and parse against known bytes (the CRC-16/MODBUS of a published frame,
// \P, pauses), and the template check against the parser's own 32001.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/reply_parser.h"
#include "tools/qvldebug/arguments.h"
#include "tools/qvldebug/parse_view.h"
#include "tools/qvldebug/send_view.h"

namespace qvl::tools {
namespace {

// Builds a module on port 0 with the given idle time and timeout, two messages, and every channel
// set to AnalogueOut on message 1.
serial::InstrumentModule moduleWith(int channels, uint16_t idletime = 0, uint16_t timeout = 1000) {
  serial::InstrumentModule m;
  m.settings.port = 0;
  m.idletime = idletime;
  m.timeout = timeout;
  m.messages.resize(2);
  m.channels.resize(static_cast<size_t>(channels));
  for (auto &c : m.channels)
    c.mode = serial::Mode::AnalogueOut, c.message = 1;
  return m;
}

// Each case gives the text, channel values by index, the expected bytes, where the CRC starts and
// where pauses fall: crcAt 6 means the CRC follows the six frame bytes, and pauseAt 1 means the \W
// pause comes after A.
TEST(SendView, BytesCrcAndPausesOfKnownFrames) {
  const struct {
    const char *text;
    std::vector<std::pair<int, std::string>> values;
    std::vector<uint8_t> bytes;
    std::vector<size_t> crcAt, pauseAt;
  } cases[] = {
      // Read two holding registers from unit 1: the published frame 01 03 00 00 00 02 C4 0B.
      {"\\C(1)\\C(3)\\C(0)\\C(0)\\C(0)\\C(2)\\Z", {}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}, {6}, {}},
      // Write 250 to register 1, a frame libmodbus answers: 01 06 00 01 00 FA 58 49.
      {"\\C(1)\\C(6)\\C(0)\\C(1)\\M(0)\\Z", {{0, "250"}}, {0x01, 0x06, 0x00, 0x01, 0x00, 0xFA, 0x58, 0x49}, {6}, {}},
      {"\\P(0)1A", {{0, "1"}}, {'C'}, {}, {}},
      {"\\P(0)1A", {{0, "0"}}, {'A'}, {}, {}},
      {"A\\WB\\E(1)", {{1, "12.5"}}, {'A', 'B', '1', '2', '.', '5'}, {}, {1}},
      {"\\E3", {}, {'E', '3'}, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    SendView view = viewSend(moduleWith(2), c.text, c.values);
    EXPECT_EQ(view.result, 0);
    EXPECT_EQ(view.bytes, c.bytes);
    EXPECT_EQ(view.crcAt, c.crcAt);
    EXPECT_EQ(view.pauseAt, c.pauseAt);
  }
  // The description brackets the CRC bytes and shows each pause with the module's idle time, here
  // 20 ms between 41 and 42.
  std::string shown = describeSend(viewSend(moduleWith(2), cases[0].text, {}), moduleWith(2));
  EXPECT_NE(shown.find("01 03 00 00 00 02 [CRC C4 0B]"), std::string::npos) << shown;
  shown = describeSend(viewSend(moduleWith(2, 20), "A\\WB", {}), moduleWith(2, 20));
  EXPECT_NE(shown.find("41 | \\W pause 20 ms | 42"), std::string::npos) << shown;
}

// An idle time longer than the timeout stops a synchronous send at its \W, as READ does.
TEST(SendView, StopsAtAPauseLongerThanTheTimeout) {
  // An idle time of 100 against a timeout of 50 means only A goes out before the send stops with
  // kNotNow.
  serial::InstrumentModule m = moduleWith(1, 100, 50);
  SendView view = viewSend(m, "A\\WB", {});
  EXPECT_EQ(view.result, serial::result::kNotNow);
  EXPECT_EQ(view.bytes, std::vector<uint8_t>{'A'});
  EXPECT_NE(describeSend(view, m).find("answers 114"), std::string::npos);
}

// Channel 0 is named and channel 2 is Local, so the parsed lines below show the name and the local
// note; channel 5 does not exist among the three.
TEST(ParseView, ValuesStepsAndWhereTheTemplateStops) {
  std::string shown;
  serial::InstrumentModule m = moduleWith(3);
  m.channels[0].name = "Flow";
  m.channels[2].mode = serial::Mode::Local;
  const struct {
    const char *templ;
    std::vector<uint8_t> reply;
    int32_t end;
    std::vector<std::pair<int16_t, std::string>> values;
    std::vector<int32_t> consumed;
    size_t templateAt, dataAt;
  } cases[] = {
      {"\\I3\\K(0)\\K(1)",
       {0x01, 0x03, 0x04, 0x04, 0xD2, 0xFF, 0xFE},
       32002,
       {{0, "1234"}, {1, "-2"}},
       {3, 2, 2},
       12,
       7},
      {"\\O(3)\\O(4)", {0x05, 0xFF}, 32002, {{3, "5"}, {4, "255"}}, {1, 1}, 9, 2},
      {"\\E(0)\"\\C(013)\"", {'1', '2', '.', '5'}, 32000, {}, {}, 0, 0},
      {"\\S\"OK\"\\O(5)", {'x', 'O', 'K'}, 32000, {}, {3}, 2, 3},
      {"\\P(0)9", {0x01}, 32000, {}, {}, 0, 0},
      {"\\O(0)\\X(1)", {0x07, 0x08}, 32001, {{0, "7"}}, {1}, 5, 1},
      {"\\T(2)\\O(1)", {0x09}, 32002, {{1, "9"}, {2, "1"}}, {0, 1, 0}, 9, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.templ);
    ParseView view = viewParse(c.templ, c.reply);
    EXPECT_EQ(view.end, c.end);
    std::vector<std::pair<int16_t, std::string>> values;
    for (const ParsedValue &v : view.values)
      values.emplace_back(v.channel, v.value);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(view.consumed, c.consumed);
    EXPECT_EQ(view.templateAt, c.templateAt);
    EXPECT_EQ(view.dataAt, c.dataAt);
  }
  // The number runs 15 bytes before the newline, but a value keeps only 12, so chan0 gets
  // +1.23456789E.
  std::vector<uint8_t> long15 = {'+', '1', '.', '2', '3', '4', '5', '6', '7', '8', '9', 'E', '+', '0', '0', '\n'};
  shown = describeParse(viewParse("\\E(0)\"\\C(010)\"", long15), "\\E(0)\"\\C(010)\"", long15, m);
  EXPECT_NE(shown.find("-> chan0 = \"+1.23456789E\" (a value keeps 12 of the step's 15 bytes)"), std::string::npos)
      << shown;
  std::vector<uint8_t> reply = {0x02, 0x03, 0x04};
  shown = describeParse(viewParse("\\O(0)\\O(2)\\O(5)", reply), "\\O(0)\\O(2)\\O(5)", reply, m);
  for (const char *part : {"-> chan0 = \"2\" (Flow)", "-> chan2 = \"3\" (local value counts the reply)",
                           "-> chan5 = \"4\" (dropped: the module has no chan5)", "finished"})
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
}

// The template check names the step the parser rejects with 32001, wherever it stands;
// data that satisfies the steps before lets the parser reach it.
TEST(TemplateFault, AgreesWithTheParser) {
  const struct {
    const char *templ;
    std::string data;
    size_t fault;
  } cases[] = {
      {"\\X(1)", "a", 0},
      {"\\O1", "a", 0},
      {"\\T9", "a", 0},
      {"\\E(0)-3", "abcd", 0},
      {"\\Sabc", "abc", 0},
      {"\\I-2", "abc", 0},
      {"\\O(0) \\O(1) \\Q", "abcdefgh", 12},
      {"\\S\"\\x\"\\Y(1)", "\\xz", 6},
      {"\\E(0)\"\\C(044)\" \\I1 \\K(1)", "12,ab", std::string::npos},
      {"\\S\"OK\"\\O(5) \\\\ \\C(013)", "OK!", std::string::npos},
      {"no steps at all", "x", std::string::npos},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(comm::templateFault(c.templ), c.fault);
    std::vector<uint8_t> data(c.data.begin(), c.data.end());
    ParseView view = viewParse(c.templ, data);
    if (c.fault == std::string::npos) {
      EXPECT_EQ(view.end, 32002);
    } else {
      EXPECT_EQ(view.end, 32001);
      EXPECT_EQ(view.templateAt, c.fault);
    }
  }
}

// unescapeText understands \r, \n, \xHH, backslash and quote escapes; parseHex accepts pairs
// separated by spaces, colons or commas, or run together. A lone digit, an odd count, non-hex text
// or a 0x prefix gives a false value.
TEST(ByteArguments, TextEscapesAndHexPairs) {
  EXPECT_EQ(unescapeText("+1.5\\r\\n\\x00\\\\\\\""),
            (std::vector<uint8_t>{'+', '1', '.', '5', '\r', '\n', 0, '\\', '"'}));
  EXPECT_EQ(parseHex("01 03:0a,FF"), (std::vector<uint8_t>{0x01, 0x03, 0x0A, 0xFF}));
  EXPECT_EQ(parseHex("010302"), (std::vector<uint8_t>{0x01, 0x03, 0x02}));
  for (const char *bad : {"\\q", "\\x4", "\\"})
    EXPECT_FALSE(unescapeText(bad)) << bad;
  for (const char *bad : {"0", "0 1", "zz", "01 0x02"})
    EXPECT_FALSE(parseHex(bad)) << bad;
}

} // namespace
} // namespace qvl::tools
