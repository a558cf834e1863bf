#include "comm/tcp_port.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace qvl::comm {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Sleeps in poll until fd shows events or the deadline passes: 1, 0 (time-out) or -1.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

// A look-up still running when its time ran out. glibc writes into the request until it
// finishes, so it is kept here and freed by a later look-up once it has.
struct Lookup {
  std::string host, service;
  addrinfo hints{};
  gaicb request{};
};
std::vector<Lookup *> &abandoned() {
  static std::vector<Lookup *> list;
  return list;
}

void release(Lookup *l) {
  if (l->request.ar_result != nullptr) freeaddrinfo(l->request.ar_result);
  delete l;
}

void reapAbandoned() {
  auto &list = abandoned();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](Lookup *l) {
                              if (gai_error(&l->request) == EAI_INPROGRESS) return false;
                              release(l);
                              return true;
                            }),
             list.end());
}

int lookupError(int eai) {
  switch (eai) {
  case EAI_AGAIN: return EAGAIN;
  case EAI_MEMORY: return ENOMEM;
  case EAI_SYSTEM: return errno != 0 ? errno : EIO;
  default: return EHOSTUNREACH; // no such name, no address of a usable family
  }
}

// Addresses of host:port; an address given as numbers needs no look-up. A name is looked
// up asynchronously and waited for at most timeoutMs.
int resolve(const std::string &host, uint16_t port, int timeoutMs, addrinfo **out) {
  reapAbandoned();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, out) == 0) return 0;

  auto *l = new Lookup{host, service, hints, {}};
  l->hints.ai_flags = AI_NUMERICSERV;
  l->request.ar_name = l->host.c_str();
  l->request.ar_service = l->service.c_str();
  l->request.ar_request = &l->hints;
  gaicb *list[1] = {&l->request};
  if (const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    delete l;
    return lookupError(rc);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (gai_error(&l->request) == EAI_INPROGRESS) {
    const int ms = remainingMs(deadline);
    if (ms == 0) break;
    timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    gai_suspend(list, 1, &wait); // returns early on completion or a signal; the loop decides
  }
  const int rc = gai_error(&l->request);
  if (rc == EAI_INPROGRESS) {
    if (gai_cancel(&l->request) == EAI_CANCELED) release(l);
    else abandoned().push_back(l);
    return ETIMEDOUT;
  }
  if (rc != 0) {
    release(l);
    return lookupError(rc);
  }
  *out = l->request.ar_result;
  l->request.ar_result = nullptr;
  delete l;
  return 0;
}

// Never hands out 0, 1 or 2 (see the tty open).
int aboveStandard(int fd) {
  if (fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

int connectOne(const addrinfo *ai, Clock::time_point deadline, int &error) {
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) fd = aboveStandard(fd);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    const int r = waitFor(fd, POLLOUT, deadline);
    socklen_t len = sizeof error;
    if (r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return fd;
    if (r == 0) error = ETIMEDOUT;
    else if (r < 0) error = errno;
  } else {
    error = errno;
  }
  ::close(fd);
  return -1;
}

// Sends all of bytes before the deadline: 0 or an errno.
int sendAll(int fd, const std::string &bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return errno;
    } else if (waitFor(fd, POLLOUT, deadline) == 0) {
      return ETIMEDOUT;
    }
  }
  return 0;
}

} // namespace

int TcpPort::connect(int &fdOut) {
  addrinfo *list = nullptr;
  if (const int error = resolve(address_.host, address_.port, kResolveMs, &list); error != 0) return fail(error);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectMs);
  int fd = -1, error = ECONNREFUSED;
  for (const addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) fd = connectOne(ai, deadline, error);
  freeaddrinfo(list);
  if (fd < 0) return fail(error);

  // Prompts are short and answered at once: send them without waiting to fill a segment.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  input_.clear();
  unsent_.clear();
  telnet_ = TelnetComPort{};
  if (comPort()) {
    if (const int e = negotiate(fd); e != 0) {
      ::close(fd);
      input_.clear();
      return fail(e);
    }
    input_.clear(); // the port starts empty, as a tty just opened
  }
  gone_ = 0;
  fd_ = fd;
  fdOut = fd;
  return 0;
}

void TcpPort::adopt(int fd) { fd_ = fd; }

int TcpPort::negotiate(int fd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kNegotiateMs);
  if (const int e = sendAll(fd, telnet_.opening(), deadline); e != 0) return e;
  bool settingsSent = false;
  for (;;) {
    if (telnet_.comPort() == TelnetComPort::Offer::Refused) return EPROTONOSUPPORT;
    if (telnet_.comPort() == TelnetComPort::Offer::Accepted && !settingsSent) {
      if (const int e = sendAll(fd, telnet_.settingsRequest(settings_), deadline); e != 0) return e;
      settingsSent = true;
    }
    if (settingsSent && telnet_.settingsAnswered()) return telnet_.settingsMatch(settings_) ? 0 : EINVAL;
    const int r = waitFor(fd, POLLIN, deadline);
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno;
    uint8_t buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return ECONNRESET;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errno;
    }
    std::string reply;
    telnet_.decode(buf, static_cast<size_t>(n), input_, reply);
    if (input_.size() > kGatewayInputMax) input_.erase(0, input_.size() - kGatewayInputMax);
    if (!reply.empty())
      if (const int e = sendAll(fd, reply, deadline); e != 0) return e;
  }
}

int TcpPort::fail(int error) {
  gone_ = error;
  input_.clear();
  unsent_.clear();
  return error;
}

int TcpPort::pump() {
  if (gone_ != 0) return gone_;
  auto flushUnsent = [&] {
    while (!unsent_.empty()) {
      const ssize_t n = ::send(fd_, unsent_.data(), unsent_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        unsent_.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno != EAGAIN) {
        return fail(errno);
      } else {
        break; // the socket is full: the rest waits, counted as output queue
      }
    }
    return 0;
  };
  if (const int e = flushUnsent(); e != 0) return e;
  // Read no more than the input has room for: what stays in the socket holds the
  // gateway back instead of being lost.
  while (input_.size() < kGatewayInputMax) {
    uint8_t buf[4096];
    const size_t room = std::min(sizeof buf, kGatewayInputMax - input_.size());
    const ssize_t n = ::recv(fd_, buf, room, MSG_DONTWAIT);
    if (n == 0) return fail(ECONNRESET);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return fail(errno);
    }
    if (comPort()) telnet_.decode(buf, static_cast<size_t>(n), input_, unsent_);
    else input_.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
  }
  return flushUnsent();
}

TcpPort::Status TcpPort::query() {
  Status st;
  if (const int e = pump(); e != 0) {
    st.error = e;
    return st;
  }
  // Bytes the socket has not sent yet, as a tty's output queue: bytes sent and not yet
  // acknowledged have left, and counting them would make the room depend on when the
  // gateway's acknowledgement comes.
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQNSD, &queued) != 0) {
    st.error = fail(errno);
    return st;
  }
  st.errors = comPort() ? telnet_.takeLineErrors() : 0;
  st.inQueue = static_cast<uint32_t>(input_.size());
  st.outQueue = static_cast<uint32_t>(std::max(queued, 0)) + static_cast<uint32_t>(unsent_.size());
  return st;
}

ssize_t TcpPort::send(const void *bytes, size_t count) {
  if (const int e = pump(); e != 0) {
    errno = e;
    return -1;
  }
  if (!unsent_.empty()) {
    errno = EAGAIN;
    return -1;
  }
  std::string wire;
  if (comPort()) telnet_.encodeData(static_cast<const uint8_t *>(bytes), count, wire);
  else wire.assign(static_cast<const char *>(bytes), count);
  const ssize_t n = ::send(fd_, wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      errno = EAGAIN;
      return -1;
    }
    errno = fail(errno);
    return -1;
  }
  // What the socket did not take yet is queued here, as a tty driver queues output.
  unsent_.assign(wire, static_cast<size_t>(n));
  return static_cast<ssize_t>(count);
}

size_t TcpPort::take(void *buffer, size_t size) {
  const size_t n = std::min(size, input_.size());
  std::memcpy(buffer, input_.data(), n);
  input_.erase(0, n);
  return n;
}

void TcpPort::discardInput() {
  if (pump() != 0) return;
  input_.clear();
  if (comPort()) {
    unsent_ += TelnetComPort::purge(telnet::kPurgeReceived);
    pump();
  }
}

int TcpPort::modemLines(uint32_t &bits) {
  bits = 0;
  if (!comPort()) return ENOTTY;
  // The latest notice, not the one the last query happened to take.
  if (const int e = pump(); e != 0) return e;
  bits = telnet_.modemLines();
  return 0;
}

int TcpPort::setLines(bool dtr, bool rts) {
  if (!comPort()) return ENOTTY;
  if (gone_ != 0) return gone_;
  unsent_ += TelnetComPort::control(dtr ? telnet::kDtrOn : telnet::kDtrOff);
  unsent_ += TelnetComPort::control(rts ? telnet::kRtsOn : telnet::kRtsOff);
  return pump();
}

} // namespace qvl::comm
