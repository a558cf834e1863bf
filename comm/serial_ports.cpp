#include "comm/serial_ports.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "comm/line_settings.h"
#include "comm/port_path.h"

namespace qvl::comm {
namespace {

// A tty without error counters or modem lines (a pseudo-terminal) refuses the request
// with one of these; that is "nothing to report", not a failure of the port.
constexpr int kENOIOCTLCMD = 515; // the kernel's "no such ioctl", should it leak out
bool unsupported(int error) { return error == EINVAL || error == ENOTTY || error == kENOIOCTLCMD; }

// Pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143.
constexpr unsigned kPtySlaveMajor = 136, kPtySlaveMajors = 8;

uint32_t modemBits(int lines) {
  uint32_t bits = 0;
  if (lines & TIOCM_CTS) bits |= COMM_MS_CTS_ON;
  if (lines & TIOCM_DSR) bits |= COMM_MS_DSR_ON;
  if (lines & TIOCM_RNG) bits |= COMM_MS_RING_ON;
  if (lines & TIOCM_CAR) bits |= COMM_MS_RLSD_ON;
  return bits;
}

} // namespace

SerialPorts::~SerialPorts() {
  for (const Port &p : ports_) release(p.fd);
}

SerialPorts::Port *SerialPorts::find(int32_t handle) {
  auto it = std::find_if(ports_.begin(), ports_.end(), [&](const Port &p) { return p.fd == handle; });
  return it == ports_.end() ? nullptr : &*it;
}

const SerialPorts::Port *SerialPorts::find(int32_t handle) const {
  return const_cast<SerialPorts *>(this)->find(handle);
}

int32_t SerialPorts::fail(int error) {
  lastError_ = error;
  return -1;
}

void SerialPorts::closeQuietly(int fd) {
  const int saved = errno;
  sys_.close(fd);
  errno = saved;
}

bool SerialPorts::pseudoTerminal(int fd) {
  struct stat st {};
  if (sys_.fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return major(st.st_rdev) - kPtySlaveMajor < kPtySlaveMajors;
}

// The exclusive mode belongs to the tty, not to the descriptor: it outlives the close
// while anyone else keeps the tty open (the other side of a pseudo-terminal always
// does), and would then keep out the next opener, a restarted device among them.
void SerialPorts::release(int fd) {
  const int saved = errno;
  sys_.ioctl(fd, TIOCNXCL, nullptr);
  sys_.close(fd);
  errno = saved;
}

int32_t SerialPorts::open(const CommSettings &s) {
  Port port{-1, s.handshake == 2, {}, s, portPath(s.port), nullptr};
  if (port.path.empty()) return fail(ENOENT);
  GatewayAddress address;
  switch (gatewayOf(port.path, address)) {
  case GatewayText::Malformed: return fail(EINVAL);
  case GatewayText::Valid:
    if (refusedSetting(s) != RefusedSetting::kNone) return fail(EINVAL);
    // Exclusive in this process as a tty is; across processes the gateway decides.
    for (const Port &p : ports_)
      if (p.gateway && p.gateway->address().host == address.host && p.gateway->address().port == address.port)
        return fail(EBUSY);
    port.gateway = std::make_unique<TcpPort>(address, s);
    port.path.clear();
    break;
  case GatewayText::NotGateway: break;
  }
  if (const int error = openLine(port, port.fd); error != 0) return fail(error);
  ports_.push_back(std::move(port));
  queryDriver(&ports_.back()); // counters from now on; older errors are not this caller's
  return ports_.back().fd;
}

int SerialPorts::openTty(const std::string &path, const CommSettings &s, int &fdOut) {
  // Non-blocking so that the open never waits for carrier; reads ask only for what is
  // there and writes wait in poll, so nothing else depends on it.
  int fd = sys_.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  if (fd < 3) {
    // Never hand out 0, 1 or 2: callers keep 0 as "not open", and a port must not
    // become a process's standard input or output.
    const int moved = sys_.fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    sys_.close(fd);
    if (moved < 0) return error;
    fd = moved;
  }

  // Exclusive: the lock keeps out every other opener that locks (privileged ones and a
  // second open in this process too), TIOCEXCL those that do not. The lock comes first,
  // so that a port another holder has made exclusive is refused without touching it.
  if (sys_.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = (errno == EWOULDBLOCK) ? EBUSY : errno;
    closeQuietly(fd);
    return error;
  }
  // A pseudo-terminal keeps its exclusive mode for as long as its other side lives, so a
  // holder that died without closing would keep every later opener out: there the lock
  // alone keeps the port.
  if (!pseudoTerminal(fd) && sys_.ioctl(fd, TIOCEXCL, nullptr) != 0) {
    const int error = errno;
    closeQuietly(fd);
    return error;
  }

  termios2 t{};
  if (sys_.ioctl(fd, TCGETS2, &t) != 0) {
    const int error = errno;
    release(fd);
    return error;
  }
  if (const int error = applyLineSettings(t, s); error != 0) {
    release(fd);
    return error;
  }
  if (sys_.ioctl(fd, TCSETS2, &t) != 0) {
    const int error = errno;
    release(fd);
    return error;
  }
  if (s.handshake == 2) {
    int dtr = TIOCM_DTR;
    sys_.ioctl(fd, TIOCMBIS, &dtr); // a tty without modem lines has no DTR to hold
  }

  fdOut = fd;
  return 0;
}

int32_t SerialPorts::close(int32_t handle) {
  auto it = std::find_if(ports_.begin(), ports_.end(), [&](const Port &p) { return p.fd == handle; });
  if (it != ports_.end()) {
    release(it->fd);
    ports_.erase(it);
  }
  return COMM_NO_PORT;
}

SerialPorts::DriverStatus SerialPorts::queryDriver(Port *port, Queues queues) {
  DriverStatus st;
  auto failed = [&](int error) {
    if (port != nullptr) port->gone = true; // unplugged, hung up, or the connection is lost
    st.ok = false;
    st.error = error;
    st.errors = COMM_CE_IOE;
    st.inQueue = st.outQueue = 0;
    return st;
  };
  if (port == nullptr) return failed(EBADF);
  if (port->gateway) {
    const TcpPort::Status g = port->gateway->query();
    if (g.error != 0) return failed(g.error);
    st.ok = true;
    st.errors = g.errors;
    st.inQueue = g.inQueue;
    st.outQueue = g.outQueue;
    return st;
  }

  int in = 0, out = 0;
  if ((queues & kInQueue) && sys_.ioctl(port->fd, FIONREAD, &in) != 0) return failed(errno);
  if ((queues & kOutQueue) && sys_.ioctl(port->fd, TIOCOUTQ, &out) != 0) return failed(errno);

  serial_icounter_struct ic{};
  if (!port->noCounters) {
    if (sys_.ioctl(port->fd, TIOCGICOUNT, &ic) == 0) {
      Counters &c = port->counters;
      if (ic.buf_overrun != c.bufOverrun) st.errors |= COMM_CE_RXOVER;
      if (ic.overrun != c.overrun) st.errors |= COMM_CE_OVERRUN;
      if (ic.parity != c.parity) st.errors |= COMM_CE_RXPARITY;
      if (ic.frame != c.frame) st.errors |= COMM_CE_FRAME;
      if (ic.brk != c.brk) st.errors |= COMM_CE_BREAK;
      c = Counters{ic.frame, ic.overrun, ic.parity, ic.brk, ic.buf_overrun};
    } else if (unsupported(errno)) {
      port->noCounters = true;
    } else {
      return failed(errno);
    }
  }
  st.ok = true;
  st.inQueue = static_cast<uint32_t>(std::max(in, 0));
  st.outQueue = static_cast<uint32_t>(std::max(out, 0));
  return st;
}

int32_t SerialPorts::write(int32_t handle, const void *bytes, uint32_t count, uint32_t *written) {
  if (written != nullptr) *written = 0;
  Port *port = find(handle);
  if (port != nullptr) {
    if (port->gone && !port->reopenFailed) reopen(*port);
    port->reopenFailed = false;
  }
  const DriverStatus st = queryDriver(port, kOutQueue); // the room left is all a write needs
  lineErrors_ = st.errors;
  if (!st.ok) {
    lastError_ = st.error;
    return COMM_ERR_STATUS;
  }
  if (kQueueSize - std::min(st.outQueue, kQueueSize) < count) return COMM_ERR_NO_ROOM;
  if (count > 0 && bytes == nullptr) {
    lastError_ = EFAULT;
    return COMM_ERR_WRITE;
  }

  const auto *p = static_cast<const uint8_t *>(bytes);
  const uint64_t deadline = sys_.nowMs() + kWriteBaseMs + count;
  uint32_t sent = 0;
  int error = 0;
  while (sent < count) {
    const ssize_t n = port->gateway ? port->gateway->send(p + sent, count - sent)
                                    : sys_.write(port->fd, p + sent, count - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      error = errno;
      break;
    }
    // The line is not taking bytes (flow control, a full driver buffer): wait for room.
    const uint64_t now = sys_.nowMs();
    if (now >= deadline) {
      error = ETIMEDOUT;
      break;
    }
    pollfd pfd{port->fd, POLLOUT, 0};
    const int r = sys_.poll(&pfd, 1, static_cast<int>(deadline - now));
    if (r < 0 && errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (written != nullptr) *written = sent;
  if (error != 0) {
    lastError_ = error;
    lineErrors_ = queryDriver(port).errors;
    return COMM_ERR_WRITE;
  }
  return COMM_OK;
}

int32_t SerialPorts::read(int32_t handle, void *buffer, uint32_t size, uint32_t *count) {
  if (count != nullptr) *count = 0;
  Port *port = find(handle);
  const DriverStatus st = queryDriver(port, kInQueue);
  lineErrors_ = st.errors;
  if (!st.ok) {
    // A port that cannot say what waits has gone away; that is a failed read.
    lastError_ = st.error;
    return COMM_ERR_READ;
  }
  const uint32_t want = std::min(size, st.inQueue);
  if (want == 0) return COMM_OK;
  if (buffer == nullptr || count == nullptr) {
    lastError_ = EFAULT;
    return COMM_ERR_READ;
  }
  ssize_t n;
  do {
    n = port->gateway ? static_cast<ssize_t>(port->gateway->take(buffer, want)) : sys_.read(port->fd, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN) return COMM_OK;
    lastError_ = errno;
    return COMM_ERR_READ;
  }
  *count = static_cast<uint32_t>(n);
  return COMM_OK;
}

int32_t SerialPorts::flush(int32_t handle) {
  Port *port = find(handle);
  int flushError = 0;
  if (port != nullptr && !port->gone) {
    if (port->gateway) port->gateway->discardInput();
    else if (sys_.ioctl(port->fd, TCFLSH, reinterpret_cast<void *>(TCIFLUSH)) != 0) flushError = errno;
  }
  // What the flush leaves to say: the line errors, and whether the line is still there.
  DriverStatus st = queryDriver(port, kInQueue);
  // A flush starts an exchange: a line that went away is opened again if it is back
  // (and then the failure of the old line is no news).
  int reopenError = 0;
  if (port != nullptr && port->gone) {
    reopenError = reopen(*port);
    port->reopenFailed = reopenError != 0;
    if (reopenError == 0) {
      st = queryDriver(port, kInQueue);
      flushError = 0;
    }
  }
  if (flushError != 0) lastError_ = flushError;
  lineErrors_ = st.errors;
  if (!st.ok) lastError_ = reopenError != 0 ? reopenError : st.error;
  return COMM_OK;
}

uint32_t SerialPorts::state(int32_t handle, CommStatus *status, uint32_t *modem) {
  Port *port = find(handle);
  uint32_t result = lineErrors_;
  lineErrors_ = 0;

  uint32_t bits = 0;
  bool linesKnown = false;
  if (port != nullptr) {
    int lines = 0;
    if (port->gateway) {
      const int error = port->gateway->modemLines(bits);
      linesKnown = error == 0;
      if (error != 0 && error != ENOTTY) {
        lastError_ = error;
        result |= COMM_CE_IOE;
      }
    } else if (!port->noModemLines) {
      if (sys_.ioctl(port->fd, TIOCMGET, &lines) == 0) {
        bits = modemBits(lines);
        linesKnown = true;
      } else if (unsupported(errno)) {
        port->noModemLines = true;
      } else {
        lastError_ = errno;
        result |= COMM_CE_IOE;
      }
    }
  }
  if (modem != nullptr) *modem = bits;

  // Errors since the last flush, write or read are reported here too rather than lost.
  const DriverStatus st = queryDriver(port);
  result |= st.errors;
  if (!st.ok) lastError_ = st.error;
  if (status != nullptr) {
    status->flags = (linesKnown && port->hardwareHandshake && !(bits & COMM_MS_CTS_ON) && st.ok)
                        ? COMM_CTS_HOLD
                        : 0;
    status->cbInQue = st.inQueue;
    status->cbOutQue = st.outQueue;
  }
  return result;
}

uint32_t SerialPorts::setState(int32_t handle, int32_t dtr, int32_t rts) {
  Port *port = find(handle);
  if (port == nullptr) {
    lastError_ = EBADF;
    return COMM_CE_IOE;
  }
  if (port->gateway) {
    const int error = port->gateway->setLines(dtr != 0, rts != 0);
    if (error == 0) return 0;
    lastError_ = error;
    return queryDriver(port).errors | COMM_CE_IOE;
  }
  int line = TIOCM_DTR;
  bool ok = sys_.ioctl(port->fd, dtr ? TIOCMBIS : TIOCMBIC, &line) == 0;
  if (ok) {
    line = TIOCM_RTS;
    ok = sys_.ioctl(port->fd, rts ? TIOCMBIS : TIOCMBIC, &line) == 0;
  }
  if (ok) return 0;
  lastError_ = errno;
  // A failure is never reported as 0, even when the driver has no line errors to add.
  return queryDriver(port).errors | COMM_CE_IOE;
}

int32_t SerialPorts::takeLastError() {
  const int32_t e = lastError_;
  lastError_ = 0;
  return e;
}

int32_t SerialPorts::waitReadable(int32_t handle, int32_t timeoutMs) {
  Port *port = find(handle);
  if (port == nullptr) return fail(EBADF);
  const uint64_t start = sys_.nowMs();
  for (;;) {
    if (port->gone || (port->gateway && port->gateway->hasInput())) return 1;
    int wait = -1;
    if (timeoutMs >= 0) {
      const uint64_t spent = sys_.nowMs() - start;
      wait = spent >= static_cast<uint64_t>(timeoutMs) ? 0 : static_cast<int>(timeoutMs - spent);
    }
    pollfd pfd{port->fd, POLLIN, 0};
    const int r = sys_.poll(&pfd, 1, wait);
    if (r > 0 && port->gateway) {
      // Telnet commands alone wake the socket but bring nothing to read: sleep on.
      if (port->gateway->pump() != 0) port->gone = true;
      continue;
    }
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return fail(errno);
  }
}

int32_t SerialPorts::descriptor(int32_t handle) const {
  const Port *port = find(handle);
  return port == nullptr ? -1 : port->fd;
}

} // namespace qvl::comm
