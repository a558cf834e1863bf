// Opening a port's line, the first time and again after it went away. The handle stays
// the same: the new line is moved onto the old descriptor number, so the caller never
// learns of the reopen except through the calls that failed meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "comm/serial_ports.h"

namespace qvl::comm {

int SerialPorts::openLine(Port &port, int &fdOut) {
  return port.gateway ? port.gateway->connect(fdOut) : openTty(port.path, port.settings, fdOut);
}

int SerialPorts::reopen(Port &port) {
  // The old line's lock and exclusive mode must not keep out its successor, should both
  // be one device.
  if (!port.gateway) {
    sys_.ioctl(port.fd, TIOCNXCL, nullptr);
    sys_.flock(port.fd, LOCK_UN);
  }
  int fd = -1;
  if (const int error = openLine(port, fd); error != 0) {
    lastError_ = error;
    return error;
  }
  if (fd != port.fd) {
    if (sys_.dup3(fd, port.fd, O_CLOEXEC) < 0) {
      const int error = errno;
      sys_.close(fd);
      if (port.gateway) port.gateway->lose(error);
      lastError_ = error;
      return error;
    }
    sys_.close(fd);
  }
  if (port.gateway) port.gateway->adopt(port.fd);
  port.gone = false;
  port.counters = {};
  queryDriver(&port); // counters of the new line from now on
  return 0;
}

} // namespace qvl::comm
