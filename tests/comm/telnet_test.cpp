// The Telnet COM-PORT stream, byte for byte: what the client asks of a gateway, and what
// it makes of the gateway's bytes (data, option requests, notices), in whatever pieces
// they arrive.
#include <gtest/gtest.h>

#include <string>

#include "comm/telnet_com_port.h"

namespace qvl::comm {
namespace {

// Builds a byte string from small integers, so protocol bytes such as 255 can be written as
// numbers.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// Telnet command bytes: IAC starts every command, and SB ... SE frames a subnegotiation.
constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

TEST(TelnetComPort, SettingsGoOutAsComPortCommands) {
  TelnetComPort t;
  // The opening offers the COM-PORT option (44) and binary output, and asks the gateway for binary
  // (option 0).
  EXPECT_EQ(t.opening(), bytes({IAC, WILL, 44, IAC, WILL, 0, IAC, DO, 0}));
  // 9600 8N1 without flow control.
  EXPECT_EQ(t.settingsRequest(CommSettings{1, 9600, 8, 0, 1, 0}),
            bytes({IAC, SB, 44, 1, 0, 0, 0x25, 0x80, IAC, SE, IAC, SB, 44, 2, 8, IAC, SE,  //
                   IAC, SB, 44, 3, 1, IAC, SE, IAC, SB, 44, 4, 1, IAC, SE,                  //
                   IAC, SB, 44, 5, 1, IAC, SE, IAC, SB, 44, 10, 0x1E, IAC, SE}));
  // A rate with 0xFF bytes has them doubled; even parity is 3, two stop bits 2, XON/XOFF 2.
  EXPECT_EQ(t.settingsRequest(CommSettings{1, 0x1FFFF, 7, 2, 0, 1}),
            bytes({IAC, SB, 44, 1, 0, 1, IAC, IAC, IAC, IAC, IAC, SE, IAC, SB, 44, 2, 7, IAC, SE,  //
                   IAC, SB, 44, 3, 3, IAC, SE, IAC, SB, 44, 4, 2, IAC, SE,                          //
                   IAC, SB, 44, 5, 2, IAC, SE, IAC, SB, 44, 10, 0x1E, IAC, SE}));
  // Hardware handshake: flow control 3 and DTR held on; mark parity is 4, space 5.
  const std::string hw = t.settingsRequest(CommSettings{1, 9600, 8, 3, 1, 2});
  // In every case shown the parity code on the wire is the CommSettings code plus one: mark 3 goes
  // out as 4.
  EXPECT_NE(hw.find(bytes({IAC, SB, 44, 3, 4, IAC, SE})), std::string::npos);
  // The flow-control command comes first and the DTR command right after it, in one request.
  EXPECT_NE(hw.find(bytes({IAC, SB, 44, 5, 3, IAC, SE, IAC, SB, 44, 5, 8, IAC, SE})), std::string::npos);
  EXPECT_NE(t.settingsRequest(CommSettings{1, 9600, 8, 4, 1, 0}).find(bytes({IAC, SB, 44, 3, 5, IAC, SE})),
            std::string::npos);
}

TEST(TelnetComPort, DataGoesOutWithIacDoubled) {
  TelnetComPort t;
  const std::string data = bytes({'P', '\r', 0xFF, 0});
  std::string wire;
  t.encodeData(reinterpret_cast<const uint8_t *>(data.data()), data.size(), wire);
  // Before binary output is agreed, 0xFF is doubled and CR gets a NUL after it, which is why the
  // lone 0 after CR appears twice.
  EXPECT_EQ(wire, bytes({'P', '\r', 0, 0xFF, 0xFF, 0})) << "without binary output, CR is followed by NUL";
  std::string ignored, reply;
  // The opening must come first; the gateway's DO 0 then counts as agreeing to binary output
  // rather than a new request.
  t.opening();
  const std::string agreed = bytes({IAC, DO, 0});
  t.decode(reinterpret_cast<const uint8_t *>(agreed.data()), agreed.size(), ignored, reply);
  wire.clear();
  t.encodeData(reinterpret_cast<const uint8_t *>(data.data()), data.size(), wire);
  // With binary output, CR goes out bare; 0xFF is still doubled.
  EXPECT_EQ(wire, bytes({'P', '\r', 0xFF, 0xFF, 0}));
}

struct DecodeCase {
  const char *name;
  // Whether the decoder has sent its opening decides whether incoming DO and WILL are answers or
  // new requests.
  bool openedFirst; // the client sent its opening before these bytes
  std::string in;
  std::string data;
  std::string reply;
};

std::vector<DecodeCase> decodeCases() {
  // A withdrawn option is acknowledged once: the second WONT 0 gets no second DONT 0. An
  // interrupted subnegotiation is dropped and the command that cut it is still handled.
  return {
      {"plain bytes pass", true, "+0123.4 g\r\n", "+0123.4 g\r\n", ""},
      {"IAC IAC is one data byte", true, bytes({'a', IAC, IAC, 'b'}), bytes({'a', IAC, 'b'}), ""},
      {"echo is refused", true, bytes({IAC, WILL, 1}), "", bytes({IAC, DONT, 1})},
      {"an option nobody asked for is refused", true, bytes({IAC, DO, 24}), "", bytes({IAC, WONT, 24})},
      {"answers to the opening are not answered again", true,
       bytes({IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44}), "", ""},
      {"COM-PORT asked without an opening is agreed once", false, bytes({IAC, DO, 44, IAC, DO, 44}), "",
       bytes({IAC, WILL, 44})},
      {"suppress-go-ahead is agreed both ways", false, bytes({IAC, WILL, 3, IAC, DO, 3}), "",
       bytes({IAC, DO, 3, IAC, WILL, 3})},
      {"a withdrawn option is acknowledged", true, bytes({IAC, WILL, 0, IAC, WONT, 0, IAC, WONT, 0}), "",
       bytes({IAC, DONT, 0})},
      {"notices between data bytes vanish", true, bytes({'x', IAC, SB, 44, 107, 0x30, IAC, SE, 'y'}), "xy", ""},
      {"one-byte commands vanish", true, bytes({'a', IAC, 241, IAC, 249, 'b'}), "ab", ""},
      {"CR NUL is CR while the gateway sends in text mode", true, bytes({'\r', 0, 'a', '\r', '\n'}), "\ra\r\n", ""},
      {"CR NUL stays in binary", true, bytes({IAC, WILL, 0, '\r', 0}), bytes({'\r', 0}), ""},
      {"an over-long subnegotiation is dropped, the stream goes on", true,
       bytes({IAC, SB, 44, 107}) + std::string(300, 'z') + bytes({IAC, SE, 'k'}), "k", ""},
      {"a command inside a subnegotiation ends it", true, bytes({IAC, SB, 44, 106, IAC, WILL, 1, 'q'}), "q",
       bytes({IAC, DONT, 1})},
  };
}

TEST(TelnetComPort, GatewayBytesSplitIntoDataAndAnswers) {
  for (const DecodeCase &c : decodeCases()) {
    SCOPED_TRACE(c.name);
    // Each input is fed whole, one byte at a time and two at a time, so commands split across
    // calls must decode the same.
    for (size_t piece : {c.in.size(), size_t{1}, size_t{2}}) {
      SCOPED_TRACE(piece);
      TelnetComPort t;
      if (c.openedFirst) t.opening();
      std::string data, reply;
      for (size_t at = 0; at < c.in.size(); at += piece) {
        const size_t n = std::min(piece, c.in.size() - at);
        // Decode appends to data and reply, so the pieces add up across calls.
        t.decode(reinterpret_cast<const uint8_t *>(c.in.data() + at), n, data, reply);
      }
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(reply, c.reply);
    }
  }
}

TEST(TelnetComPort, NoticesBecomeLineErrorsAndModemLines) {
  TelnetComPort t;
  t.opening();
  std::string data, reply;
  // Two line-state notices (106) and one modem-state notice (107); their flags add up until taken.
  const std::string notices =
      bytes({IAC, SB, 44, 106, 0x1F, IAC, SE, IAC, SB, 44, 107, 0xF3, IAC, SE, IAC, SB, 44, 106, 0x80, IAC, SE});
  t.decode(reinterpret_cast<const uint8_t *>(notices.data()), notices.size(), data, reply);
  // Overrun, parity, framing and break; "data ready" and "time-out" are not line errors.
  EXPECT_EQ(t.takeLineErrors(), COMM_CE_OVERRUN | COMM_CE_RXPARITY | COMM_CE_FRAME | COMM_CE_BREAK);
  // Taking the line errors clears them.
  EXPECT_EQ(t.takeLineErrors(), 0u);
  // Carrier, ring, DSR and CTS; the change bits are not lines.
  EXPECT_EQ(t.modemLines(), COMM_MS_RLSD_ON | COMM_MS_RING_ON | COMM_MS_DSR_ON | COMM_MS_CTS_ON);
}

TEST(TelnetComPort, TheGatewaysAnswersSayWhetherItTookTheSettings) {
  // The answers below use the reply codes 101 to 104: 19200 comes back as 00 00 4B 00, even parity
  // as 3, and stop size 0 as 2.
  const CommSettings asked{1, 19200, 7, 2, 0, 0};
  struct Case {
    const char *name;
    std::string answers;
    bool answered, match;
  } cases[] = {
      {"all as asked",
       bytes({IAC, SB, 44, 101, 0, 0, 0x4B, 0, IAC, SE, IAC, SB, 44, 102, 7, IAC, SE, IAC, SB, 44, 103, 3, IAC, SE,
              IAC, SB, 44, 104, 2, IAC, SE}),
       true, true},
      {"another rate",
       bytes({IAC, SB, 44, 101, 0, 0, 0x25, 0x80, IAC, SE, IAC, SB, 44, 102, 7, IAC, SE, IAC, SB, 44, 103, 3, IAC,
              SE, IAC, SB, 44, 104, 2, IAC, SE}),
       true, false},
      {"stop size not answered yet",
       bytes({IAC, SB, 44, 101, 0, 0, 0x4B, 0, IAC, SE, IAC, SB, 44, 102, 7, IAC, SE, IAC, SB, 44, 103, 3, IAC, SE}),
       false, false},
      {"client commands from the gateway are not answers",
       bytes({IAC, SB, 44, 1, 0, 0, 0x4B, 0, IAC, SE, IAC, SB, 44, 2, 7, IAC, SE, IAC, SB, 44, 3, 3, IAC, SE, IAC,
              SB, 44, 4, 2, IAC, SE}),
       false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TelnetComPort t;
    t.opening();
    std::string data, reply;
    t.decode(reinterpret_cast<const uint8_t *>(c.answers.data()), c.answers.size(), data, reply);
    // Settings count as answered only once all four replies (rate, data size, parity and stop
    // size) have come.
    EXPECT_EQ(t.settingsAnswered(), c.answered);
    if (c.answered) {
      EXPECT_EQ(t.settingsMatch(asked), c.match);
    }
    // Subnegotiations never leak into the data.
    EXPECT_EQ(data, "");
  }
}

TEST(TelnetComPort, TheGatewayAcceptsOrRefusesTheOption) {
  // DO 44 accepts the client's WILL 44 and DONT 44 refuses it; either way the option is settled.
  for (auto [verb, offer] : {std::pair{DO, TelnetComPort::Offer::Accepted}, std::pair{DONT, TelnetComPort::Offer::Refused}}) {
    TelnetComPort t;
    t.opening();
    EXPECT_EQ(t.comPort(), TelnetComPort::Offer::Pending);
    std::string data, reply;
    const std::string in = bytes({IAC, verb, 44});
    t.decode(reinterpret_cast<const uint8_t *>(in.data()), in.size(), data, reply);
    EXPECT_EQ(t.comPort(), offer);
    // A reply to the client's own offer is not answered again.
    EXPECT_EQ(reply, "");
  }
}

} // namespace
} // namespace qvl::comm
