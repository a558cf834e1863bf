/*
 * Gives each test a pseudo-terminal pair, with a temporary directory holding a COM7 link to the
 * slave and QVL_PORTS pointing there, so CommOpen on port 7 reaches the slave while the test talks
 * on the master. Tear-down closes any handle open() recorded, both pty ends and the directory.
 * receive and waitForInput poll with five-second limits, so a missing byte fails the test instead
 * of hanging it.
 */
#include "tests/comm/pty_fixture.h"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace qvl::comm::test {

void PtyPort::SetUp() {
  ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  slavePath_ = ttyname(slave_);
  char tmpl[] = "/tmp/qvlcomm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  std::filesystem::create_symlink(slavePath_, dir_ + "/COM" + std::to_string(kPort));
  setenv("QVL_PORTS", dir_.c_str(), 1);
  // Reading the last error once clears anything left by a previous test.
  CommLastError();
}

void PtyPort::TearDown() {
  if (handle_ != COMM_NO_PORT) CommClose(handle_);
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  unsetenv("QVL_PORTS");
  std::filesystem::remove_all(dir_);
}

int32_t PtyPort::open(const CommSettings &s) {
  handle_ = CommOpen(&s);
  return handle_;
}

void PtyPort::send(const std::string &bytes) {
  ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string PtyPort::receive(size_t n) {
  std::string got;
  while (got.size() < n) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break; // guard only: the bytes are already on their way
    char buf[4096];
    const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

bool PtyPort::waitForInput(int32_t handle, uint32_t n) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    CommStatus st{};
    CommState(handle, &st, nullptr);
    if (st.cbInQue >= n) return true;
    if (CommWaitReadable(handle, 100) < 0) return false;
  }
  return false;
}

void PtyPort::hangUp() {
  close(master_);
  // -1 keeps TearDown from closing the master a second time.
  master_ = -1;
}

} // namespace qvl::comm::test
