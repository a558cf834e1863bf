// Serial port operations over Linux ttys and serial gateways. The caller holds the port
// handle; this object keeps the last system error, the line-error flags of the latest
// flush, write or read, and, for each port it opened, the driver's error counters at the
// last query (line errors are the change of those counters). Handles are the ports'
// file descriptors; only handles this object opened are ever touched. A port that went
// away (unplugged, connection lost) keeps its handle and is opened again, with the same
// settings, by the next flush or write once its line is back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/syscalls.h"
#include "comm/tcp_port.h"
#include "qvl/qvlcomm.h"

namespace qvl::comm {

inline constexpr uint32_t kQueueSize = 1024;   // the output room a write is checked against
inline constexpr uint32_t kWriteBaseMs = 500;  // write time-out: this plus 1 ms a byte

class SerialPorts {
public:
  explicit SerialPorts(const SysCalls &sys = realSysCalls()) : sys_(sys) {}
  SerialPorts(const SerialPorts &) = delete;
  SerialPorts &operator=(const SerialPorts &) = delete;
  ~SerialPorts();

  int32_t open(const CommSettings &settings);
  int32_t close(int32_t handle);
  int32_t write(int32_t handle, const void *bytes, uint32_t count, uint32_t *written);
  int32_t read(int32_t handle, void *buffer, uint32_t size, uint32_t *count);
  int32_t flush(int32_t handle);
  uint32_t state(int32_t handle, CommStatus *status, uint32_t *modem);
  uint32_t setState(int32_t handle, int32_t dtr, int32_t rts);
  int32_t takeLastError();
  int32_t waitReadable(int32_t handle, int32_t timeoutMs);
  int32_t descriptor(int32_t handle) const;

  uint32_t lineErrors() const { return lineErrors_; }

private:
  struct Counters {
    int frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
  };
  struct Port {
    int fd;
    bool hardwareHandshake;
    Counters counters;
    CommSettings settings;           // what a reopen sets again
    std::string path;                // the tty (empty behind a gateway)
    std::unique_ptr<TcpPort> gateway; // set when the port is behind a serial gateway
    bool gone = false;               // the line went away; the handle waits for a reopen
    bool reopenFailed = false;       // a flush just tried: the write after it does not again
    // The line has no error counters or modem lines (a pseudo-terminal): not asked again.
    bool noCounters = false;
    bool noModemLines = false;
  };
  // What the driver says about its error state and queues (ClearCommError on Windows).
  struct DriverStatus {
    bool ok = false;
    int error = 0;        // errno when !ok
    uint32_t errors = 0;  // CE_ flags; COMM_CE_IOE when !ok
    uint32_t inQueue = 0;
    uint32_t outQueue = 0;
  };

  // Which queue sizes a query asks the driver for (each is one more system call); a
  // query asks for the error counters always, and fails when the line is gone.
  enum Queues { kInQueue = 1, kOutQueue = 2, kBothQueues = 3 };

  Port *find(int32_t handle);
  const Port *find(int32_t handle) const;
  DriverStatus queryDriver(Port *port, Queues queues = kBothQueues);
  int openTty(const std::string &path, const CommSettings &s, int &fdOut);
  int openLine(Port &port, int &fdOut);
  int reopen(Port &port);
  int32_t fail(int error);
  void closeQuietly(int fd);
  bool pseudoTerminal(int fd);
  // Gives the tty back as it was found (not exclusive) and closes the descriptor.
  void release(int fd);

  const SysCalls &sys_;
  std::vector<Port> ports_;
  int32_t lastError_ = 0;
  uint32_t lineErrors_ = 0;
};

} // namespace qvl::comm
