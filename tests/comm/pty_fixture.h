// A pseudo-terminal as the far end of a COM port: the slave is reachable as COM<n>
// through a private QVL_PORTS directory, the test talks on the master.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qvl/qvlcomm.h"

namespace qvl::comm::test {

class PtyPort : public ::testing::Test {
protected:
  static constexpr int32_t kPort = 7;

  void SetUp() override;
  void TearDown() override;

  CommSettings settings(int32_t baud = 9600, int32_t bits = 8, int32_t parity = 0,
                        int32_t stopbits = 1, int32_t handshake = 0) const {
    return CommSettings{kPort, baud, bits, parity, stopbits, handshake};
  }
  // Opens COM<kPort>; the handle is closed at tear-down.
  int32_t open(const CommSettings &s);
  // Writes on the master (what the instrument sends).
  void send(const std::string &bytes);
  // Reads exactly n bytes from the master (what the instrument received), waiting in poll.
  std::string receive(size_t n);
  // Waits (in poll, through the library) until at least n bytes wait on the port.
  bool waitForInput(int32_t handle, uint32_t n);
  void hangUp();

  std::string dir_;
  std::string slavePath_;
  int master_ = -1;
  int slave_ = -1; // kept open by the test to look at the line settings
  int32_t handle_ = COMM_NO_PORT;
};

} // namespace qvl::comm::test
