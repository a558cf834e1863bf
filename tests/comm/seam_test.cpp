// What a pseudo-terminal cannot show (line errors, modem lines, DTR/RTS, failures of
// single calls, a line that stops taking bytes), through a replaced system-call table.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "comm/serial_ports.h"

namespace qvl::comm {
namespace {

// One simulated tty at descriptor kFd. Fields are what the driver reports; failN is
// the errno with which request N fails (0: it succeeds).
struct FakeTty {
  // The descriptor the fake open hands out unless a test changes openFd; tests expect the port to
  // return it unchanged, while descriptor 1 is moved up (ALowDescriptorIsMovedUp).
  static constexpr int kFd = 42;
  int openFd = kFd;
  // Set by the fake open and cleared only when close is given openFd, so a test can see whether a
  // failed or closed port left its descriptor open.
  bool open = false;
  bool exclusive = false;                 // TIOCEXCL is set on the tty
  // Reported as st_rdev by the fake fstat; tests change only the major to choose whether exclusive
  // mode is taken (majors 136 to 143 are not).
  dev_t device = makedev(4, 64);          // /dev/ttyS0; a pseudo-terminal is 136 to 143
  // Returned whole by TIOCGICOUNT; the port turns counters that rose since its last look into
  // line-error flags, so tests raise them between calls.
  serial_icounter_struct counters{};
  bool hasCounters = true;
  int modemLines = 0;
  bool hasModemLines = true;
  int inQueue = 0;
  int outQueue = 0;
  // Each nonzero value is the errno its call fails with; failQueue makes both FIONREAD and
  // TIOCOUTQ fail.
  int failOpen = 0, failTcgets = 0, failTcsets = 0, failFlock = 0, failQueue = 0, failMset = 0;
  int failWrite = 0;
  // The all-ones default means no limit. With 3, the first write takes "abc" and every later one
  // gets EAGAIN.
  size_t writeTakes = static_cast<size_t>(-1); // bytes the line takes before it stops
  std::string sent;
  // Kept in call order so tests can check that DTR is driven before RTS.
  std::vector<std::pair<unsigned long, int>> lineRequests; // TIOCMBIS/TIOCMBIC and the bits
  termios2 settings{};
  // Fake clock in milliseconds, moved on only by the fake poll, so a write's time-out can be
  // checked exactly without waiting.
  uint64_t now = 0;
  // Every descriptor passed to close, in order, including ones that are not openFd.
  std::vector<int> closed;
};

// The lambdas in kFake capture nothing, so they reach the current test's FakeTty through this
// pointer; the fixture sets it before any call and clears it after the ports are gone.
FakeTty *tty = nullptr;

// Sets errno and returns -1 as a failing system call does, so the code under test reads the reason
// from errno as usual.
int fail(int error) {
  errno = error;
  return -1;
}

// Each entry stands in for one system call and reads or changes the FakeTty that tty points at;
// nothing touches a real device.
const SysCalls kFake = {
    [](const char *, int) { return tty->failOpen ? fail(tty->failOpen) : (tty->open = true, tty->openFd); },
    [](int fd) {
      // Every close is recorded, but only closing openFd marks the tty as closed.
      tty->closed.push_back(fd);
      if (fd == tty->openFd) tty->open = false;
      return 0;
    },
    [](int, unsigned long request, void *arg) -> int {
      // Requests not listed fail with ENOTTY.
      switch (request) {
      case TIOCEXCL: tty->exclusive = true; return 0;
      case TIOCNXCL: tty->exclusive = false; return 0;
      // The whole termios2 is copied each way, so after open the test reads exactly what the port
      // wrote with TCSETS2.
      case TCGETS2:
        if (tty->failTcgets) return fail(tty->failTcgets);
        *static_cast<termios2 *>(arg) = tty->settings;
        return 0;
      case TCSETS2:
        if (tty->failTcsets) return fail(tty->failTcsets);
        tty->settings = *static_cast<termios2 *>(arg);
        return 0;
      case FIONREAD:
        if (tty->failQueue) return fail(tty->failQueue);
        *static_cast<int *>(arg) = tty->inQueue;
        return 0;
      case TIOCOUTQ:
        if (tty->failQueue) return fail(tty->failQueue);
        *static_cast<int *>(arg) = tty->outQueue;
        return 0;
      // EINVAL here stands for a driver without error counters; the port must then report no line
      // errors rather than fail.
      case TIOCGICOUNT:
        if (!tty->hasCounters) return fail(EINVAL);
        *static_cast<serial_icounter_struct *>(arg) = tty->counters;
        return 0;
      case TIOCMGET:
        // ENOTTY stands for a tty without modem lines.
        if (!tty->hasModemLines) return fail(ENOTTY);
        *static_cast<int *>(arg) = tty->modemLines;
        return 0;
      case TIOCMBIS:
      case TIOCMBIC:
        if (tty->failMset) return fail(tty->failMset);
        // The request and its bit mask are recorded, not applied to modemLines.
        tty->lineRequests.emplace_back(request, *static_cast<int *>(arg));
        return 0;
      // Any flush empties only the input queue; the output queue stays as the test set it.
      case TCFLSH: tty->inQueue = 0; return 0;
      default: return fail(ENOTTY);
      }
    },
    [](int, void *, size_t) -> ssize_t { return fail(EIO); },
    [](int, const void *bytes, size_t n) -> ssize_t {
      if (tty->failWrite) return fail(tty->failWrite);
      // Room is what is left of writeTakes after the bytes already sent, clamped at zero:
      // writeTakes 3 with "ab" sent leaves 1.
      const size_t room = tty->writeTakes - std::min(tty->writeTakes, tty->sent.size());
      // With no room the port gets EAGAIN and must wait in poll, which never reports the line
      // writable.
      if (room == 0) return fail(EAGAIN);
      // A partial write: only as many bytes as there is room for are taken and counted.
      n = std::min(n, room);
      tty->sent.append(static_cast<const char *>(bytes), n);
      return static_cast<ssize_t>(n);
    },
    [](int, int) { return tty->failFlock ? fail(tty->failFlock) : 0; },
    [](pollfd *, nfds_t, int timeoutMs) {
      // Always a time-out, but the clock advances by the full timeout, so each wait uses up time
      // as a real poll would.
      tty->now += static_cast<uint64_t>(timeoutMs); // the line never becomes writable
      return 0;
    },
    [](int fd, int command, int) { return command == F_DUPFD_CLOEXEC ? fd + 100 : fail(EINVAL); },
    [](int, struct stat *st) {
      *st = {};
      // Reports a character device with the chosen device number, which is all the port checks to
      // decide on exclusive mode.
      st->st_mode = S_IFCHR | 0660;
      st->st_rdev = tty->device;
      return 0;
    },
    [](int, int target, int) { return target; },
    [] { return tty->now; },
};

class Seam : public ::testing::Test {
protected:
  // tty must point at this test's fake before ports_ makes any call.
  void SetUp() override { tty = &fake_; }
  void TearDown() override {
    // The ports are destroyed first, while tty still points at the fake, because their destruction
    // closes descriptors through it.
    owned_.reset(); // closes what it opened, through the fake
    tty = nullptr;
  }
  int32_t open(int32_t handshake = 0) {
    // Port 1, 9600 baud, 8 data bits, no parity, 1 stop bit; handshake 2 is the hardware handshake
    // used below.
    CommSettings s{1, 9600, 8, 0, 1, handshake};
    return ports_.open(s);
  }
  FakeTty fake_;
  // Built on kFake so every system call it makes lands in fake_; held by pointer so a test can
  // destroy it and watch what it gives back.
  std::unique_ptr<SerialPorts> owned_ = std::make_unique<SerialPorts>(kFake);
  SerialPorts &ports_ = *owned_;
};

TEST_F(Seam, ChangedErrorCountersBecomeLineErrorFlags) {
  struct Case {
    const char *name;
    // A pointer to one counter field, so one loop can raise each counter in turn.
    int serial_icounter_struct::*counter;
    uint32_t flag;
  };
  const Case cases[] = {
      {"framing", &serial_icounter_struct::frame, COMM_CE_FRAME},
      {"overrun", &serial_icounter_struct::overrun, COMM_CE_OVERRUN},
      {"parity", &serial_icounter_struct::parity, COMM_CE_RXPARITY},
      {"break", &serial_icounter_struct::brk, COMM_CE_BREAK},
      {"buffer overflow", &serial_icounter_struct::buf_overrun, COMM_CE_RXOVER},
  };
  // The port takes its snapshot at open, so these 17 errors never show; the state call below
  // proves it.
  fake_.counters.frame = 17; // errors from before the open belong to nobody
  const int32_t h = open();
  ASSERT_EQ(h, FakeTty::kFd);
  EXPECT_EQ(ports_.state(h, nullptr, nullptr), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A rise of 3 must still give one flag, not a count.
    fake_.counters.*c.counter += 3;
    uint32_t n = 99;
    char buf[4];
    // Nothing is queued, so the read succeeds without a read call yet still samples the counters.
    ASSERT_EQ(ports_.read(h, buf, sizeof buf, &n), COMM_OK);
    EXPECT_EQ(ports_.lineErrors(), c.flag);
    // The flag seen by the read is kept for state until state reports it.
    EXPECT_EQ(ports_.state(h, nullptr, nullptr), c.flag);
    EXPECT_EQ(ports_.state(h, nullptr, nullptr), 0u); // reported once
  }
  // Two counters rising before one query give both flags together.
  fake_.counters.frame++;
  fake_.counters.parity++;
  ASSERT_EQ(ports_.flush(h), 0);
  EXPECT_EQ(ports_.state(h, nullptr, nullptr), COMM_CE_FRAME | COMM_CE_RXPARITY);
}

// Unlike read, a second write that finds no change replaces the flags with 0, and state then has
// nothing left to report.
TEST_F(Seam, EachQueryReplacesTheFlagsOfThePreviousOne) {
  const int32_t h = open();
  fake_.counters.frame++;
  uint32_t n = 0;
  ASSERT_EQ(ports_.write(h, "x", 1, &n), COMM_OK);
  EXPECT_EQ(ports_.lineErrors(), COMM_CE_FRAME);
  ASSERT_EQ(ports_.write(h, "y", 1, &n), COMM_OK);
  EXPECT_EQ(ports_.lineErrors(), 0u);
  EXPECT_EQ(ports_.state(h, nullptr, nullptr), 0u);
}

// State samples the counters itself, so an error after the last read or write is not lost.
TEST_F(Seam, AnErrorAfterTheLastReadIsReportedByStateNotLost) {
  const int32_t h = open();
  uint32_t n = 0;
  char buf[4];
  ASSERT_EQ(ports_.read(h, buf, sizeof buf, &n), COMM_OK);
  fake_.counters.overrun++;
  EXPECT_EQ(ports_.state(h, nullptr, nullptr), COMM_CE_OVERRUN);
  EXPECT_EQ(ports_.state(h, nullptr, nullptr), 0u);
}

TEST_F(Seam, ATtyWithoutCountersReportsNoLineErrors) {
  // The fake then fails TIOCGICOUNT; writing must still succeed and state must show no errors.
  fake_.hasCounters = false;
  const int32_t h = open();
  ASSERT_GE(h, 0);
  uint32_t n = 0;
  EXPECT_EQ(ports_.write(h, "x", 1, &n), COMM_OK);
  EXPECT_EQ(ports_.state(h, nullptr, nullptr), 0u);
}

TEST_F(Seam, ModemLinesMapToStatusBits) {
  struct Case {
    int lines;
    uint32_t bits;
  };
  constexpr Case cases[] = {
      {0, 0},
      {TIOCM_CTS, COMM_MS_CTS_ON},
      {TIOCM_DSR, COMM_MS_DSR_ON},
      {TIOCM_RNG, COMM_MS_RING_ON},
      {TIOCM_CAR, COMM_MS_RLSD_ON},
      {TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR | TIOCM_DTR | TIOCM_RTS, 0xF0},
  };
  const int32_t h = open();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    fake_.modemLines = c.lines;
    // A value the port must overwrite, so a state call that leaves modem untouched fails even in
    // the all-clear case.
    uint32_t modem = 0xDEAD;
    ports_.state(h, nullptr, &modem);
    EXPECT_EQ(modem, c.bits);
  }
}

TEST_F(Seam, StatusRecordCarriesQueuesAndCtsHold) {
  // Hardware handshake, so with CTS off the status carries the hold flag.
  const int32_t h = open(2);
  fake_.inQueue = 12;
  fake_.outQueue = 30;
  CommStatus st{};
  ports_.state(h, &st, nullptr);
  EXPECT_EQ(st.cbInQue, 12u);
  EXPECT_EQ(st.cbOutQue, 30u);
  EXPECT_EQ(st.flags, COMM_CTS_HOLD); // hardware handshake, CTS off
  fake_.modemLines = TIOCM_CTS;
  ports_.state(h, &st, nullptr);
  EXPECT_EQ(st.flags, 0u);
}

TEST_F(Seam, HardwareHandshakeHoldsDtrOn) {
  ASSERT_GE(open(2), 0);
  // Opening with the hardware handshake makes exactly one line request: DTR set on.
  ASSERT_EQ(fake_.lineRequests.size(), 1u);
  EXPECT_EQ(fake_.lineRequests[0], (std::pair<unsigned long, int>{TIOCMBIS, TIOCM_DTR}));
}

TEST_F(Seam, SetStateDrivesDtrThenRts) {
  const int32_t h = open();
  // setState takes DTR then RTS; 1,0 sets DTR and clears RTS, and 0,7 clears DTR and sets RTS, so
  // any nonzero value means on.
  EXPECT_EQ(ports_.setState(h, 1, 0), 0u);
  EXPECT_EQ(ports_.setState(h, 0, 7), 0u);
  const std::vector<std::pair<unsigned long, int>> expected = {
      {TIOCMBIS, TIOCM_DTR}, {TIOCMBIC, TIOCM_RTS}, {TIOCMBIC, TIOCM_DTR}, {TIOCMBIS, TIOCM_RTS}};
  EXPECT_EQ(fake_.lineRequests, expected);

  fake_.failMset = EIO;
  fake_.counters.brk++;
  // A failed line request returns the I/O-error flag together with the line error that is still
  // pending, and keeps errno for takeLastError.
  EXPECT_EQ(ports_.setState(h, 1, 1), COMM_CE_IOE | COMM_CE_BREAK);
  EXPECT_EQ(ports_.takeLastError(), EIO);
}

TEST_F(Seam, OutputRoomIs1024LessTheOutputQueue) {
  const int32_t h = open();
  fake_.outQueue = 100;
  const std::string bytes(1024, 'b');
  uint32_t n = 99;
  // Room is 1024 − 100 = 924, so 925 bytes are refused whole: nothing is sent and n is 0.
  EXPECT_EQ(ports_.write(h, bytes.data(), 925, &n), COMM_ERR_NO_ROOM);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fake_.sent, "");
  EXPECT_EQ(ports_.write(h, bytes.data(), 924, &n), COMM_OK);
  EXPECT_EQ(n, 924u);
  // 1024 − 5000 would wrap if computed unsigned; the port must treat it as no room.
  fake_.outQueue = 5000; // a driver with more queued than we assume: no room, no wrap
  EXPECT_EQ(ports_.write(h, bytes.data(), 1, &n), COMM_ERR_NO_ROOM);
}

TEST_F(Seam, WriteFailuresKeepTheSystemCode) {
  const int32_t h = open();
  uint32_t n = 99;
  // The output-queue query fails first, so nothing is written and the error comes back as a status
  // failure with the I/O-error flag.
  fake_.failQueue = EIO;
  EXPECT_EQ(ports_.write(h, "abc", 3, &n), COMM_ERR_STATUS);
  EXPECT_EQ(ports_.takeLastError(), EIO);
  EXPECT_EQ(ports_.lineErrors(), COMM_CE_IOE);
  EXPECT_EQ(fake_.sent, "");

  fake_.failQueue = 0;
  // Now the write call itself fails; its errno is kept and no byte counts as written.
  fake_.failWrite = ENXIO;
  EXPECT_EQ(ports_.write(h, "abc", 3, &n), COMM_ERR_WRITE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ports_.takeLastError(), ENXIO);
}

TEST_F(Seam, AWriteTheLineStopsTakingTimesOutWithWhatWent) {
  const int32_t h = open();
  // The line takes 3 bytes and then returns EAGAIN for good, so the write must give up at its
  // deadline.
  fake_.writeTakes = 3;
  uint32_t n = 0;
  EXPECT_EQ(ports_.write(h, "abcdefgh", 8, &n), COMM_ERR_WRITE);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(fake_.sent, "abc");
  // The time-out is reported as ETIMEDOUT, while n still counts the 3 bytes that went.
  EXPECT_EQ(ports_.takeLastError(), ETIMEDOUT);
  EXPECT_EQ(fake_.now, kWriteBaseMs + 8); // waited out 500 ms + 1 ms a byte, no longer
}

TEST_F(Seam, AFailedOpenLeavesNoDescriptorBehind) {
  struct Case {
    const char *name;
    int FakeTty::*fail;
    int error;
    int expected;
    // Set when the tty was already exclusive before this open; the failed open must not clear it.
    bool heldExclusive; // another holder made the tty exclusive: that must stay
  };
  const Case cases[] = {
      {"line settings unreadable", &FakeTty::failTcgets, EIO, EIO, false},
      {"line settings refused", &FakeTty::failTcsets, EINVAL, EINVAL, false},
      {"locked by another opener", &FakeTty::failFlock, EWOULDBLOCK, EBUSY, true},
      {"open refused", &FakeTty::failOpen, EACCES, EACCES, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so a failure set by an earlier case does not carry over.
    FakeTty fresh;
    fake_ = fresh;
    // A pointer to one fail field, so one loop can make each step of the open fail.
    fake_.*c.fail = c.error;
    fake_.exclusive = c.heldExclusive;
    EXPECT_EQ(open(), COMM_NO_PORT);
    // A flock refusal with EWOULDBLOCK is reported as EBUSY; other errors pass through unchanged.
    EXPECT_EQ(ports_.takeLastError(), c.expected);
    // Whichever step failed, the descriptor the fake open handed out has been closed.
    EXPECT_FALSE(fake_.open);
    EXPECT_EQ(fake_.exclusive, c.heldExclusive) << "the tty is left as it was found";
  }
}

// The exclusive mode outlives the descriptor, so a close must give it back; on a
// pseudo-terminal it would outlive a holder that died, so it is never taken there.
TEST_F(Seam, ExclusiveWhileOpenAndGivenBackAtClose) {
  struct Case {
    const char *name;
    unsigned major;
    bool exclusiveWhileOpen;
  };
  const Case cases[] = {
      {"serial port", 4, true},
      {"USB adapter", 188, true},
      {"first pseudo-terminal major", 136, false},
      {"last pseudo-terminal major", 143, false},
      {"pseudo-terminal master", 128, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so no exclusive mode or open state carries over from the previous
    // device.
    fake_ = FakeTty{};
    fake_.device = makedev(c.major, 3);
    const int32_t h = open();
    ASSERT_EQ(h, FakeTty::kFd);
    EXPECT_EQ(fake_.exclusive, c.exclusiveWhileOpen);
    ports_.close(h);
    EXPECT_FALSE(fake_.open);
    // Exclusive mode is off after close even on pseudo-terminals, where it was never taken.
    EXPECT_FALSE(fake_.exclusive);
  }
  // Ports still open when the library goes are given back too.
  fake_ = FakeTty{};
  ASSERT_EQ(open(), FakeTty::kFd);
  EXPECT_TRUE(fake_.exclusive);
  // Destroying the port table closes every port still open and gives exclusive mode back.
  owned_.reset();
  EXPECT_FALSE(fake_.open);
  EXPECT_FALSE(fake_.exclusive);
}

TEST_F(Seam, ALowDescriptorIsMovedUp) {
  fake_.openFd = 1;
  const int32_t h = open();
  // The fake fcntl answers F_DUPFD_CLOEXEC with fd + 100, so descriptor 1 becomes 101.
  EXPECT_EQ(h, 101);
  // The low descriptor is closed once its copy exists, and nothing else is closed.
  EXPECT_EQ(fake_.closed, std::vector<int>{1});
}

TEST_F(Seam, ReadAsksForNoMoreThanWaits) {
  const int32_t h = open();
  uint32_t n = 99;
  char buf[8];
  // With inQueue 0 the port makes no read call at all, so the always-failing fake read is never
  // reached.
  EXPECT_EQ(ports_.read(h, buf, sizeof buf, &n), COMM_OK); // nothing waits: no read call
  EXPECT_EQ(n, 0u);
  fake_.inQueue = 3;
  // Now 3 bytes wait, so the port calls read, and the fake read fails with EIO.
  EXPECT_EQ(ports_.read(h, buf, sizeof buf, &n), COMM_ERR_READ); // the fake read fails
  EXPECT_EQ(ports_.takeLastError(), EIO);
}

// A pseudo-terminal forces 8 bits and no parity, so the character format is checked
// here, on the settings written to the driver.
TEST_F(Seam, CharacterFormatAndRateReachTheDriver) {
  struct Case {
    const char *name;
    CommSettings s;
    // CommSettings parity codes map as 0 none, 1 odd, 2 even, 3 mark, 4 space; a stop-bit value of
    // 0 is expected to set CSTOPB like 2.
    tcflag_t format; // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB bits expected
    tcflag_t rate;   // the rate code in CBAUD
  };
  const Case cases[] = {
      {"8N1", {1, 9600, 8, 0, 1, 0}, CS8, B9600},
      {"7E2", {1, 19200, 7, 2, 2, 0}, CS7 | PARENB | CSTOPB, B19200},
      {"5O1", {1, 300, 5, 1, 1, 0}, CS5 | PARENB | PARODD, B300},
      {"6 mark", {1, 4800, 6, 3, 1, 0}, CS6 | PARENB | PARODD | CMSPAR, B4800},
      {"8 space, stopbits 0", {1, 115200, 8, 4, 0, 0}, CS8 | PARENB | CMSPAR | CSTOPB, B115200},
      {"low bytes only", {1, 9600, 0x307, 0x201, 1, 0}, CS7 | PARENB | PARODD, B9600},
      {"rate off the list", {1, 31250, 8, 0, 1, 0}, CS8, BOTHER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The driver starts with canonical mode, echo, signals, CR translation, XON/XOFF, parity
    // checking, output processing, B38400 and parity on, so each check shows open cleared or
    // replaced them.
    fake_.settings = termios2{};
    fake_.settings.c_lflag = ICANON | ECHO | ISIG;
    fake_.settings.c_iflag = ICRNL | IXON | INPCK;
    fake_.settings.c_oflag = OPOST | ONLCR;
    fake_.settings.c_cflag = B38400 | CS8 | HUPCL | PARENB;
    const int32_t h = ports_.open(c.s);
    ASSERT_GE(h, 0);
    const termios2 &t = fake_.settings;
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.format);
    EXPECT_EQ(t.c_cflag & CBAUD, c.rate);
    // The input rate field, shifted by IBSHIFT, must carry the same code as the output rate.
    EXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, c.rate);
    EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(c.s.baud));
    EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(c.s.baud));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_TRUE(t.c_cflag & HUPCL); // what the settings do not govern stays
    ports_.close(h);
  }
}

} // namespace
} // namespace qvl::comm
