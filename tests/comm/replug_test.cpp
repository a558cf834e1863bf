// A tty that goes away and comes back (a USB adapter unplugged and plugged in again,
// here a pseudo-terminal closed and a new one linked as the same COM7): calls fail
// while it is gone, and the next flush or write opens it again with the same settings,
// under the same handle.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/comm/line_speed.h"
#include "tests/comm/pty_fixture.h"

namespace qvl::comm::test {
namespace {

class Replug : public PtyPort {
protected:
  // A new pseudo-terminal linked as COM7 (or no link at all).
  void plugIn() {
    ASSERT_EQ(openpty(&master2_, &slave2_, nullptr, nullptr, nullptr), 0);
    relink(ttyname(slave2_));
  }
  void relink(const char *target) {
    const std::string link = dir_ + "/COM" + std::to_string(kPort);
    std::filesystem::remove(link);
    if (target != nullptr) std::filesystem::create_symlink(target, link);
  }
  void TearDown() override {
    PtyPort::TearDown();
    if (master2_ >= 0) close(master2_);
    if (slave2_ >= 0) close(slave2_);
  }
  std::string receive2(size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{master2_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break; // guard only
      char buf[64];
      const ssize_t r = read(master2_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  int master2_ = -1, slave2_ = -1;
};

TEST_F(Replug, AVanishedTtyComesBackWithItsSettings) {
  const int32_t h = open(settings(19200, 8, 0, 0, 1)); // two stop bits, XON/XOFF
  ASSERT_GE(h, 3);
  hangUp();
  relink(nullptr); // unplugged: the device node is gone

  // While it is gone every call fails as before, and the exchanges find nothing to open.
  EXPECT_EQ(CommState(h, nullptr, nullptr) & COMM_CE_IOE, COMM_CE_IOE);
  EXPECT_EQ(CommLastError(), EIO);
  EXPECT_EQ(CommFlush(h), 0);
  EXPECT_EQ(CommLastError(), ENOENT) << "the reopen found no device";
  uint32_t n = 99;
  EXPECT_EQ(CommWrite(h, "x", 1, &n), COMM_ERR_STATUS);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(CommWrite(h, "x", 1, &n), COMM_ERR_STATUS) << "a write alone also tries, and fails";
  EXPECT_EQ(CommLastError(), EIO);
  char buf[8];
  EXPECT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_ERR_READ);

  plugIn();
  // Reading and asking the state do not reopen: the exchange they belong to has failed.
  EXPECT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_ERR_READ);
  EXPECT_EQ(CommLastError(), EIO);
  EXPECT_EQ(CommFlush(h), 0);
  EXPECT_EQ(CommLastError(), 0);
  EXPECT_EQ(CommState(h, nullptr, nullptr), 0u);
  ASSERT_EQ(CommWrite(h, "P\r\n", 3, &n), COMM_OK);
  EXPECT_EQ(receive2(3), "P\r\n");
  ASSERT_EQ(write(master2_, "+1.5\r\n", 6), 6);
  ASSERT_TRUE(waitForInput(h, 6));
  ASSERT_EQ(CommRead(h, buf, sizeof buf, &n), COMM_OK);
  EXPECT_EQ(std::string(buf, n), "+1.5\r\n");

  termios t{};
  ASSERT_EQ(tcgetattr(slave2_, &t), 0);
  EXPECT_EQ(outputBaud(slave2_), 19200u);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_iflag & IXON);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(CommPortDescriptor(h), h) << "the handle stays the caller's";
}

TEST_F(Replug, AWriteStartingAnExchangeReopensToo) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  hangUp();
  EXPECT_EQ(CommState(h, nullptr, nullptr) & COMM_CE_IOE, COMM_CE_IOE);
  plugIn();
  uint32_t n = 0;
  ASSERT_EQ(CommWrite(h, "Z", 1, &n), COMM_OK);
  EXPECT_EQ(receive2(1), "Z");
}

TEST_F(Replug, TheNewLineIsHeldExclusively) {
  const int32_t h = open(settings());
  ASSERT_GE(h, 3);
  hangUp();
  plugIn();
  EXPECT_EQ(CommFlush(h), 0);
  EXPECT_EQ(CommLastError(), 0);
  const CommSettings s = settings();
  EXPECT_EQ(CommOpen(&s), COMM_NO_PORT);
  EXPECT_EQ(CommLastError(), EBUSY);
}

} // namespace
} // namespace qvl::comm::test
