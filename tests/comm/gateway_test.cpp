// COM ports behind a serial gateway: ser2net on 127.0.0.1 in front of a pseudo-terminal,
// raw and with the Telnet COM-PORT option, reached through COM7 linked to the gateway's
// address. The calls give the codes they give on a tty. What ser2net and a
// pseudo-terminal cannot show (line errors, modem lines, a gateway that refuses) comes
// from a scripted gateway in the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/comm/line_speed.h"
#include "tests/comm/pty_fixture.h"
#include "tests/support/ser2net.h"

namespace qvl::comm::test {
namespace {

struct Mode {
  const char *name;
  bool comPort;
};
constexpr Mode kModes[] = {{"raw", false}, {"rfc2217", true}};

class GatewayPort : public PtyPort {
protected:
  // ser2net in front of the pseudo-terminal; COM7 now names the gateway.
  void startGateway(bool comPort, const std::string &host = "127.0.0.1") {
    gateway_.reset();
    gateway_ = std::make_unique<qvl::test::Ser2net>(
        std::vector<qvl::test::Ser2net::Line>{{slavePath_, comPort, 0}}, scratch_);
    ASSERT_TRUE(gateway_->listening()) << gateway_->log();
    std::string text = gateway_->address(0);
    text.replace(text.find("127.0.0.1"), 9, host);
    linkTo(text);
  }
  void linkTo(const std::string &target) {
    const std::string link = dir_ + "/COM" + std::to_string(kPort);
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
  }
  void SetUp() override {
    PtyPort::SetUp();
    ASSERT_FALSE(qvl::test::Ser2net::program().empty()) << "ser2net is not installed (scripts/install-deps)";
  }
  void TearDown() override {
    if (handle_ != COMM_NO_PORT) CommClose(handle_);
    handle_ = COMM_NO_PORT;
    gateway_.reset();
    PtyPort::TearDown();
  }
  qvl::test::ScratchDir scratch_;
  std::unique_ptr<qvl::test::Ser2net> gateway_;
};

TEST_F(GatewayPort, BytesGoBothWaysWithTheCodesOfATty) {
  for (const Mode &m : kModes) {
    SCOPED_TRACE(m.name);
    startGateway(m.comPort);
    const int32_t h = open(settings());
    ASSERT_GE(h, 3) << CommLastError() << gateway_->log();
    EXPECT_EQ(CommWaitReadable(h, 0), 0);
    const CommSettings again = settings();
    EXPECT_EQ(CommOpen(&again), COMM_NO_PORT) << "exclusive, as a tty";
    EXPECT_EQ(CommLastError(), EBUSY);

    // 0xFF is Telnet's escape and CR its line end: both must pass untouched.
    uint32_t written = 99;
    const std::string prompt("P\r\n\xff\x00\xff", 6);
    ASSERT_EQ(CommWrite(h, prompt.data(), 6, &written), COMM_OK);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(receive(6), prompt);

    const std::string reply("A\r\0\n\xff\xff\x03\x13" "0123456789abcdefg", 25);
    send(reply);
    ASSERT_TRUE(waitForInput(h, 25));
    CommStatus st{};
    EXPECT_EQ(CommState(h, &st, nullptr), 0u);
    EXPECT_EQ(st.cbInQue, 25u);
    char buf[10];
    std::string got;
    for (uint32_t expect : {10u, 10u}) {
      uint32_t n = 99;
      ASSERT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
      EXPECT_EQ(n, expect);
      got.append(buf, n);
    }
    EXPECT_EQ(got, reply.substr(0, 20));
    // Flush drops the 5 bytes left.
    EXPECT_EQ(CommFlush(h), 0);
    uint32_t n = 99;
    EXPECT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
    EXPECT_EQ(n, 0u);

    // The output room is the same 1024 bytes.
    std::string big(1025, 'x');
    big[3] = '\xff';
    EXPECT_EQ(CommWrite(h, big.data(), 1025, &written), COMM_ERR_NO_ROOM);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(CommWrite(h, big.data(), 1024, &written), COMM_OK);
    EXPECT_EQ(written, 1024u);
    EXPECT_EQ(receive(1024), big.substr(0, 1024));

    // Modem lines: the raw gateway carries none (as a tty without them); COM-PORT does.
    uint32_t modem = 99;
    EXPECT_EQ(CommState(h, &st, &modem), 0u);
    EXPECT_EQ(modem, 0u);
    if (m.comPort) {
      EXPECT_EQ(CommSetState(h, 1, 0), 0u);
    } else {
      EXPECT_EQ(CommSetState(h, 1, 0), COMM_CE_IOE);
      EXPECT_EQ(CommLastError(), ENOTTY);
    }
    EXPECT_EQ(CommClose(h), COMM_NO_PORT);
  }
}

TEST_F(GatewayPort, SettingsReachTheLineBehindTheGateway) {
  startGateway(true); // ser2net's own settings for the line: 9600 8N1
  struct Case {
    const char *name;
    CommSettings s;
    bool twoStops, xonXoff, rtsCts;
  } cases[] = {
      {"19200, one stop bit", {kPort, 19200, 8, 0, 1, 0}, false, false, false},
      {"38400, two stop bits, xon/xoff", {kPort, 38400, 8, 0, 0, 1}, true, true, false},
      {"4800, rts/cts", {kPort, 4800, 8, 0, 1, 2}, false, false, true},
      {"57600", {kPort, 57600, 8, 0, 1, 0}, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t h = CommOpen(&c.s);
    ASSERT_GE(h, 3) << CommLastError() << gateway_->log();
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(outputBaud(slave_), static_cast<uint32_t>(c.s.baud));
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonXoff);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtsCts);
    EXPECT_EQ(CommClose(h), COMM_NO_PORT);
  }
}

TEST_F(GatewayPort, AHostNameIsLookedUpAtOpen) {
  // "localhost" may give ::1 first, where nothing listens: the next address is tried.
  startGateway(false, "localhost");
  const int32_t h = open(settings());
  ASSERT_GE(h, 3) << CommLastError();
  uint32_t written = 0;
  ASSERT_EQ(CommWrite(h, "hi", 2, &written), COMM_OK);
  EXPECT_EQ(receive(2), "hi");
}

TEST_F(GatewayPort, ALostGatewayFailsCallsAndIsReopenedWhenBack) {
  for (const Mode &m : kModes) {
    SCOPED_TRACE(m.name);
    startGateway(m.comPort);
    const int32_t h = open(settings(19200));
    ASSERT_GE(h, 3) << CommLastError();
    uint32_t n = 0;
    ASSERT_EQ(CommWrite(h, "a", 1, &n), COMM_OK);
    EXPECT_EQ(receive(1), "a");

    gateway_->kill();
    // The wait wakes for the lost connection instead of sleeping out its time.
    EXPECT_EQ(CommWaitReadable(h, -1), 1);
    EXPECT_EQ(CommState(h, nullptr, nullptr) & COMM_CE_IOE, COMM_CE_IOE);
    EXPECT_EQ(CommLastError(), ECONNRESET);
    char buf[8];
    n = 99;
    EXPECT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_ERR_READ);
    EXPECT_EQ(n, 0u);
    // The next exchange tries to connect again; nobody listens.
    EXPECT_EQ(CommFlush(h), 0);
    EXPECT_EQ(CommLastError(), ECONNREFUSED);
    n = 99;
    EXPECT_EQ(CommWrite(h, "b", 1, &n), COMM_ERR_STATUS);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(CommLastError(), ECONNREFUSED);
    EXPECT_EQ(CommWaitReadable(h, -1), 1);

    ASSERT_TRUE(gateway_->start()) << gateway_->log();
    EXPECT_EQ(CommFlush(h), 0);
    EXPECT_EQ(CommLastError(), 0);
    ASSERT_EQ(CommWrite(h, "c", 1, &n), COMM_OK);
    EXPECT_EQ(receive(1), "c");
    send("d");
    ASSERT_TRUE(waitForInput(h, 1));
    ASSERT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
    EXPECT_EQ(std::string(buf, n), "d");
    if (m.comPort) {
      EXPECT_EQ(outputBaud(slave_), 19200u) << "the new connection sets the line again";
    }
    EXPECT_EQ(CommClose(h), COMM_NO_PORT);
  }
}

// A gateway played by the test: it answers the client's opening and settings with the
// bytes a case gives, then sends more, and holds the connection until the client goes.
class ScriptedGateway {
public:
  ScriptedGateway(std::string onOpening, std::string onSettings, std::string after, bool stallAfterSettings = false)
      : onOpening_(std::move(onOpening)), onSettings_(std::move(onSettings)), after_(std::move(after)),
        stall_(stallAfterSettings) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedGateway() { finish(); }
  // Ends the gateway; everything the client sent it.
  std::string finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return seen_;
  }
  std::string address() const { return "rfc2217:127.0.0.1:" + std::to_string(port_); }
  std::string seenSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

private:
  void serve() {
    int fd = -1;
    while (fd < 0 && !done_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) fd = accept(listener_, nullptr, nullptr);
    }
    std::string &seen = seen_;
    bool opened = false, set = false;
    while (fd >= 0 && !done_) {
      if (set && stall_) { // takes no more bytes, as a line held by flow control
        pollfd none{-1, 0, 0};
        poll(&none, 1, 50);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen.append(buf, static_cast<size_t>(n));
      }
      if (!opened && seen.find("\xff\xfb\x2c") != std::string::npos) {
        opened = true;
        (void)!write(fd, onOpening_.data(), onOpening_.size());
      }
      // The settings end with the line-state mask.
      if (!set && seen.find("\xff\xfa\x2c\x0a\x1e\xff\xf0") != std::string::npos) {
        set = true;
        (void)!write(fd, onSettings_.data(), onSettings_.size());
        (void)!write(fd, after_.data(), after_.size());
      }
    }
    if (fd >= 0) close(fd);
  }
  std::string onOpening_, onSettings_, after_, seen_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  bool stall_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
};

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST_F(GatewayPort, TheGatewaysAnswersDecideTheOpen) {
  const std::string accept = bytes({255, 253, 44});
  const std::string took19200 = bytes({255, 250, 44, 101, 0, 0, 0x4B, 0, 255, 240, 255, 250, 44, 102, 8, 255, 240,
                                       255, 250, 44, 103, 1, 255, 240, 255, 250, 44, 104, 1, 255, 240});
  const std::string took9600 = bytes({255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240, 255, 250, 44, 102, 8, 255, 240,
                                      255, 250, 44, 103, 1, 255, 240, 255, 250, 44, 104, 1, 255, 240});
  struct Case {
    const char *name;
    std::string onOpening, onSettings;
    int error; // 0: the open succeeds
  } cases[] = {
      {"takes the settings", accept, took19200, 0},
      {"refuses the option", bytes({255, 254, 44}), "", EPROTONOSUPPORT},
      {"keeps another rate", accept, took9600, EINVAL},
      {"never answers the settings", accept, "", ETIMEDOUT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway gateway(c.onOpening, c.onSettings, "");
    linkTo(gateway.address());
    const int32_t h = open(settings(19200));
    if (c.error == 0) {
      EXPECT_GE(h, 3) << CommLastError();
      CommClose(h);
    } else {
      EXPECT_EQ(h, COMM_NO_PORT);
      EXPECT_EQ(CommLastError(), c.error);
    }
    handle_ = COMM_NO_PORT;
  }
}

TEST_F(GatewayPort, LineErrorsAndModemLinesTheGatewayReports) {
  const std::string took19200 = bytes({255, 250, 44, 101, 0, 0, 0x4B, 0, 255, 240, 255, 250, 44, 102, 8, 255, 240,
                                       255, 250, 44, 103, 1, 255, 240, 255, 250, 44, 104, 1, 255, 240});
  // A framing error and an overrun, then carrier, DSR and CTS on, then two data bytes.
  ScriptedGateway gateway(bytes({255, 253, 44}), took19200,
                          bytes({255, 250, 44, 106, 0x0A, 255, 240, 255, 250, 44, 107, 0xB0, 255, 240, 'o', 'k'}));
  linkTo(gateway.address());
  const int32_t h = open(settings(19200, 8, 0, 1, 2));
  ASSERT_GE(h, 3) << CommLastError();
  // The notices come before the data: once the data waits, every flag has been reported
  // by one CommState or another.
  uint32_t errors = 0, modem = 0;
  CommStatus st{};
  for (int guard = 0; guard < 100; ++guard) {
    errors |= CommState(h, &st, &modem);
    if (st.cbInQue >= 2) break;
    CommWaitReadable(h, 100);
  }
  EXPECT_EQ(errors, COMM_CE_FRAME | COMM_CE_OVERRUN);
  EXPECT_EQ(modem, COMM_MS_RLSD_ON | COMM_MS_DSR_ON | COMM_MS_CTS_ON);
  EXPECT_EQ(st.flags, 0u) << "CTS is on: nothing is held";
  EXPECT_EQ(CommState(h, &st, &modem), 0u) << "reported once";
  char buf[4];
  uint32_t n = 0;
  ASSERT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
  EXPECT_EQ(std::string(buf, n), "ok");

  // DTR and RTS go out as SET-CONTROL, a flush asks the gateway to drop what it holds.
  EXPECT_EQ(CommSetState(h, 1, 0), 0u);
  EXPECT_EQ(CommFlush(h), 0);
  ASSERT_EQ(CommWrite(h, "end", 3, &n), COMM_OK);
  // Wait until the gateway has the last bytes, then look at what it got.
  for (int guard = 0; guard < 500 && gateway.seenSoFar().find("end") == std::string::npos; ++guard)
    CommWaitReadable(h, 10);
  const std::string seen = gateway.finish();
  const std::string after = seen.substr(seen.find(bytes({255, 250, 44, 10, 0x1E, 255, 240})));
  EXPECT_NE(after.find(bytes({255, 250, 44, 5, 8, 255, 240, 255, 250, 44, 5, 12, 255, 240, 255, 250, 44, 12, 1,
                              255, 240, 'e', 'n', 'd'})),
            std::string::npos);
  // Hardware handshake asked for flow control 3 and DTR on at open.
  EXPECT_NE(seen.find(bytes({255, 250, 44, 5, 3, 255, 240, 255, 250, 44, 5, 8, 255, 240})), std::string::npos);
}

TEST_F(GatewayPort, AGatewayThatStopsTakingBytesRefusesWritesWithoutBlocking) {
  const std::string took19200 = bytes({255, 250, 44, 101, 0, 0, 0x4B, 0, 255, 240, 255, 250, 44, 102, 8, 255, 240,
                                       255, 250, 44, 103, 1, 255, 240, 255, 250, 44, 104, 1, 255, 240});
  ScriptedGateway gateway(bytes({255, 253, 44}), took19200, "", true);
  linkTo(gateway.address());
  const int32_t h = open(settings(19200));
  ASSERT_GE(h, 3) << CommLastError();
  // The socket's buffers fill; then the output room is gone and writes are refused whole.
  const std::string block(1024, 'w');
  int32_t rc = COMM_OK;
  uint32_t n = 0;
  uint64_t accepted = 0;
  for (int guard = 0; guard < 200000 && rc == COMM_OK; ++guard) {
    rc = CommWrite(h, block.data(), 1024, &n);
    accepted += n;
  }
  EXPECT_EQ(rc, COMM_ERR_NO_ROOM);
  EXPECT_EQ(n, 0u);
  EXPECT_GT(accepted, 0u);
  CommStatus st{};
  CommState(h, &st, nullptr);
  EXPECT_GT(st.cbOutQue, 0u);
}

} // namespace
} // namespace qvl::comm::test
