// Port operations against a pseudo-terminal far end, through the exported calls. (A
// pseudo-terminal forces 8 bits without parity; the character format is checked on the
// settings written through the system-call seam.)
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/comm/line_speed.h"
#include "tests/comm/pty_fixture.h"
#include "tests/comm/without_admin.h"

namespace qvl::comm::test {
namespace {

struct LineCase {
  const char *name;
  CommSettings s; // port is filled in by the test
  speed_t speedCode;  // B-constant for the standard rates, 0 for others
  bool twoStops;
  bool xonXoff;
  bool rtsCts;
};

constexpr LineCase kLineCases[] = {
    {"9600 8N1", {0, 9600, 8, 0, 1, 0}, B9600, false, false, false},
    {"stopbits 0 means two", {0, 19200, 7, 2, 0, 0}, B19200, true, false, false},
    {"odd, xon/xoff", {0, 115200, 5, 1, 2, 1}, B115200, true, true, false},
    {"mark, rts/cts", {0, 4800, 6, 3, 1, 2}, B4800, false, false, true},
    {"space, handshake 3 is none", {0, 1200, 8, 4, 1, 3}, B1200, false, false, false},
    {"only the low byte of bits and parity", {0, 2400, 0x108, 0x102, 1, 0}, B2400, false, false, false},
    {"non-standard rate", {0, 12345, 8, 0, 1, 0}, 0, false, false, false},
    {"250000 baud", {0, 250000, 8, 2, 2, 0}, 0, true, false, false},
};

TEST_F(PtyPort, LineSettingsReachTheTty) {
  for (const LineCase &c : kLineCases) {
    SCOPED_TRACE(c.name);
    CommSettings s = c.s;
    s.port = kPort;
    const int32_t h = CommOpen(&s);
    ASSERT_GE(h, 3) << CommLastError();

    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(outputBaud(slave_), static_cast<uint32_t>(c.s.baud));
    if (c.speedCode != 0) {
      EXPECT_EQ(cfgetospeed(&t), c.speedCode);
    }
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtsCts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonXoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonXoff);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    // Raw: no line editing, echo, signals, translation or output processing.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    EXPECT_EQ(CommClose(h), COMM_NO_PORT);
  }
}

TEST_F(PtyPort, SettingsTheLineCannotTakeOpenNothing) {
  constexpr CommSettings kBad[] = {
      {kPort, 0, 8, 0, 1, 0}, {kPort, -9600, 8, 0, 1, 0}, {kPort, 9600, 4, 0, 1, 0},
      {kPort, 9600, 9, 0, 1, 0}, {kPort, 9600, 8, 5, 1, 0},
  };
  for (const CommSettings &s : kBad) {
    SCOPED_TRACE(testing::Message() << "baud " << s.baud << " bits " << s.bits << " parity " << s.parity);
    EXPECT_EQ(CommOpen(&s), COMM_NO_PORT);
    EXPECT_EQ(CommLastError(), EINVAL);
  }
  // Nothing was left open or locked behind the failures.
  ASSERT_GE(open(settings()), 3);
}

TEST_F(PtyPort, WriteReachesTheFarEndAndReadReturnsWhatArrived) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  uint32_t written = 99;
  ASSERT_EQ(CommWrite(h, "*IDN?\r", 6, &written), COMM_OK);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(receive(6), "*IDN?\r");

  // Binary data passes untouched: CR, LF, NUL, DEL, 8-bit bytes, ^C, ^S.
  const std::string reply("A\r\n\0\x7f\xff\x03\x13" "0123456789abcdefg", 25);
  send(reply);
  ASSERT_TRUE(waitForInput(h, 25));
  char buf[10];
  std::string got;
  for (uint32_t expect : {10u, 10u, 5u}) {
    uint32_t n = 99;
    ASSERT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
    EXPECT_EQ(n, expect);
    got.append(buf, n);
  }
  EXPECT_EQ(got, reply);
  // Nothing waits: the read comes back at once with nothing.
  uint32_t n = 99;
  EXPECT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(CommWaitReadable(h, 0), 0);
}

TEST_F(PtyPort, OutputRoomIsCheckedBeforeAWrite) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  const std::string big(1025, 'x');
  uint32_t written = 99;
  EXPECT_EQ(CommWrite(h, big.data(), 1025, &written), COMM_ERR_NO_ROOM);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(CommWrite(h, big.data(), 1024, &written), COMM_OK);
  EXPECT_EQ(written, 1024u);
  // Exactly the 1024 bytes arrived; the refused write sent nothing.
  EXPECT_EQ(receive(1024), big.substr(0, 1024));
  pollfd p{master_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(PtyPort, FlushDiscardsInputOnly) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  send("stale reply");
  ASSERT_TRUE(waitForInput(h, 11));
  uint32_t written = 0;
  ASSERT_EQ(CommWrite(h, "REQ", 3, &written), COMM_OK);
  EXPECT_EQ(CommFlush(h), 0);
  CommStatus st{1, 1, 1};
  CommState(h, &st, nullptr);
  EXPECT_EQ(st.cbInQue, 0u);
  EXPECT_EQ(receive(3), "REQ");
  send("fresh");
  ASSERT_TRUE(waitForInput(h, 5));
  char buf[16];
  uint32_t n = 0;
  ASSERT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
  EXPECT_EQ(std::string(buf, n), "fresh");
}

TEST_F(PtyPort, XoffFromTheFarEndHoldsOutputUntilXon) {
  const int32_t h = open(settings(9600, 8, 0, 1, 1));
  ASSERT_GE(h, 3);
  send("\x13x"); // XOFF, then a byte that shows the XOFF has been taken
  ASSERT_TRUE(waitForInput(h, 1));
  char c = 0;
  uint32_t n = 0;
  ASSERT_EQ(CommRead(h, &c, 1, &n), COMM_OK);
  EXPECT_EQ(std::string(&c, n), "x"); // the XOFF itself is not data

  uint32_t written = 99;
  EXPECT_EQ(CommWrite(h, "abc", 3, &written), COMM_ERR_WRITE); // after the write time-out
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(CommLastError(), ETIMEDOUT);

  send("\x11");
  // Output resumes once the XON is taken; a write then goes through.
  int32_t rc = COMM_ERR_WRITE;
  for (int i = 0; i < 5 && rc != COMM_OK; ++i) rc = CommWrite(h, "abc", 3, &written);
  ASSERT_EQ(rc, COMM_OK);
  EXPECT_EQ(receive(3), "abc");
}

TEST_F(PtyPort, WithoutHandshakeXoffIsData) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  send("\x13\x11");
  ASSERT_TRUE(waitForInput(h, 2));
  char buf[4];
  uint32_t n = 0;
  ASSERT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
  EXPECT_EQ(std::string(buf, n), "\x13\x11");
  uint32_t written = 0;
  EXPECT_EQ(CommWrite(h, "ok", 2, &written), COMM_OK);
}

TEST_F(PtyPort, ASecondOpenIsRefusedUntilTheFirstCloses) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  const CommSettings s = settings();
  EXPECT_EQ(CommOpen(&s), COMM_NO_PORT);
  EXPECT_EQ(CommLastError(), EBUSY);
  EXPECT_EQ(CommLastError(), 0);
  // The refused open disturbed nothing: the first handle still works.
  uint32_t written = 0;
  EXPECT_EQ(CommWrite(h, "x", 1, &written), COMM_OK);
  EXPECT_EQ(receive(1), "x");

  // Another process is refused too.
  const pid_t child = fork();
  if (child == 0) _exit(CommOpen(&s) == COMM_NO_PORT && CommLastError() == EBUSY ? 0 : 1);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  CommClose(h);
  handle_ = COMM_NO_PORT;
  EXPECT_GE(open(s), 3);
}

// The instrument side (this test) keeps the pseudo-terminal up throughout, as qvlsim
// does. An ordinary user's process must be able to open the port again after its
// holder closed it, and after a holder that died without closing it (a killed device
// whose successor the router starts).
TEST_F(PtyPort, PortOpensAgainAfterItsHolderClosedOrDied) {
  const CommSettings s = settings();
  const pid_t child = fork();
  if (child == 0) {
    if (!qvl::test::dropAdminCapability()) _exit(10);
    int32_t h = CommOpen(&s);
    if (h < 3) _exit(11);
    CommClose(h);
    h = CommOpen(&s);
    if (h < 3) _exit(12); // refused after a close
    CommClose(h);
    const pid_t holder = fork();
    if (holder == 0) _exit(CommOpen(&s) >= 3 ? 0 : 1); // ends holding the port
    int status = -1;
    waitpid(holder, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(13);
    h = CommOpen(&s);
    _exit(h >= 3 ? 0 : 14); // 14: refused after its holder died
  }
  int status = -1;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no capability drop, 11 first open, 12 after a close, 13 holder, "
                                       "14 after a holder died";
}

TEST_F(PtyPort, MissingPortsGiveFileNotFoundOnce) {
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/COM8");
  std::ofstream(dir_ + "/COM9") << "not a tty\n";
  struct Case {
    const char *name;
    int32_t port;
    int error;
  };
  const Case cases[] = {
      {"no entry, no /dev/ttyS", 250, ENOENT},
      {"dangling link", 8, ENOENT},
      {"port 0", 0, ENOENT},
      {"negative port", -3, ENOENT},
      {"not a tty", 9, ENOTTY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CommSettings s = settings();
    s.port = c.port;
    EXPECT_EQ(CommOpen(&s), COMM_NO_PORT);
    EXPECT_EQ(CommLastError(), c.error);
    EXPECT_EQ(CommLastError(), 0);
  }
  EXPECT_EQ(CommOpen(nullptr), COMM_NO_PORT);
  EXPECT_EQ(CommLastError(), ENOENT);
}

TEST_F(PtyPort, UnpluggedPortReportsInsteadOfHanging) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  hangUp();
  // The wait wakes at once rather than sleeping out its time.
  EXPECT_EQ(CommWaitReadable(h, -1), 1);
  CommStatus st{};
  uint32_t modem = 99;
  EXPECT_EQ(CommState(h, &st, &modem) & COMM_CE_IOE, COMM_CE_IOE);
  EXPECT_EQ(CommLastError(), EIO);
  char buf[8];
  uint32_t n = 99;
  EXPECT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_ERR_READ);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(CommLastError(), EIO);
  uint32_t written = 99;
  EXPECT_EQ(CommWrite(h, "x", 1, &written), COMM_ERR_STATUS);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(CommLastError(), EIO);
  EXPECT_EQ(CommFlush(h), 0);
  EXPECT_NE(CommSetState(h, 1, 1), 0u);
  EXPECT_EQ(CommClose(h), COMM_NO_PORT);
  handle_ = COMM_NO_PORT;
}

TEST_F(PtyPort, HandlesAreNeverStandardDescriptors) {
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  const int32_t h = open(settings());
  dup2(saved, 0);
  close(saved);
  EXPECT_GE(h, 3);
  EXPECT_EQ(CommPortDescriptor(h), h);
}

TEST_F(PtyPort, HandlesTheLibraryDidNotOpenAreLeftAlone) {
  // The master is a real descriptor, but not a port this library opened.
  uint32_t count = 99;
  EXPECT_EQ(CommWrite(master_, "x", 1, &count), COMM_ERR_STATUS);
  EXPECT_EQ(CommLastError(), EBADF);
  EXPECT_EQ(CommRead(master_, &count, 1, &count), COMM_ERR_READ);
  EXPECT_EQ(CommLastError(), EBADF);
  EXPECT_EQ(CommWaitReadable(master_, 0), -1);
  EXPECT_EQ(CommPortDescriptor(master_), -1);
  EXPECT_EQ(CommState(master_, nullptr, nullptr), COMM_CE_IOE);
  EXPECT_EQ(CommClose(master_), COMM_NO_PORT);
  EXPECT_NE(fcntl(master_, F_GETFD), -1); // still open
  EXPECT_EQ(CommClose(COMM_NO_PORT), COMM_NO_PORT);
}

TEST_F(PtyPort, WaitReadableSleepsUntilBytesArrive) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  EXPECT_EQ(CommWaitReadable(h, 0), 0);
  send("!");
  EXPECT_EQ(CommWaitReadable(h, 5000), 1);
  pollfd p{CommPortDescriptor(h), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
}

TEST_F(PtyPort, APseudoTerminalHasNoModemLinesOrLineErrors) {
  const int32_t h = open(settings(9600, 8, 0, 1, 2));
  ASSERT_GE(h, 3);
  CommStatus st{};
  uint32_t modem = 99;
  EXPECT_EQ(CommState(h, &st, &modem), 0u);
  EXPECT_EQ(modem, 0u);
  // DTR and RTS cannot be driven on a pseudo-terminal: reported, not passed off as done.
  EXPECT_NE(CommSetState(h, 1, 0), 0u);
  EXPECT_EQ(CommLastError(), ENOTTY);
}

} // namespace
} // namespace qvl::comm::test
