#include "router/connection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/clock.h"

namespace qvl::route {

Connection::~Connection() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool Connection::receive() {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(chunk, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof chunk)
        return true;
      continue;
    }
    if (n == 0)
      return false;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

bool Connection::send(const Frame &frame) {
  if (!encode(frame, out_))
    return false;
  return flush();
}

bool Connection::flush() {
  while (!out_.empty()) {
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return true;
    return false;
  }
  return true;
}

bool Connection::flushBlocking(int timeoutMs) {
  uint32_t start = monotonicMs();
  while (!out_.empty()) {
    if (!flush())
      return false;
    if (out_.empty())
      break;
    int left = timeoutMs - static_cast<int>(monotonicMs() - start);
    if (left <= 0)
      return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, left);
  }
  return true;
}

bool Connection::receiveFrame(Frame &frame, int timeoutMs) {
  uint32_t start = monotonicMs();
  for (;;) {
    Decode d = next(frame);
    if (d == Decode::Frame)
      return true;
    if (d == Decode::Invalid)
      return false;
    int left = timeoutMs < 0 ? -1 : timeoutMs - static_cast<int>(monotonicMs() - start);
    if (timeoutMs >= 0 && left <= 0)
      return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR)
      return false;
    if (r > 0 && !receive())
      return next(frame) == Decode::Frame;
  }
}

int connectTo(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Whoever listens there hears nothing from us unless it runs as us or as root.
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
      (cred.uid != ::geteuid() && cred.uid != 0)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

std::string defaultSocketPath() {
  if (const char *p = std::getenv("QVL_ROUTER"); p && *p)
    return p;
  if (const char *r = std::getenv("XDG_RUNTIME_DIR"); r && *r)
    return std::string(r) + "/qvl/router.sock";
  return "/tmp/qvl-" + std::to_string(::getuid()) + "/router.sock";
}

std::string defaultIniPath() {
  if (const char *p = std::getenv("QVL_INI"); p && *p)
    return p;
  if (const char *c = std::getenv("XDG_CONFIG_HOME"); c && *c)
    return std::string(c) + "/qvl/QVL.INI";
  const char *home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + "/.config/qvl/QVL.INI";
}

} // namespace qvl::route
