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

namespace {

// More descriptors than this waiting unclaimed, and the peer is not speaking the
// protocol (a frame claims at most one, and a device is handed at most a batch).
constexpr size_t kMaxUnclaimed = 64;

} // namespace

Connection::~Connection() {
  if (fd_ >= 0)
    ::close(fd_);
  for (int fd : fdsIn_)
    if (fd >= 0)
      ::close(fd);
  for (const auto &[offset, fd] : fdsOut_)
    ::close(fd);
}

bool Connection::receive() {
  char chunk[8192];
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  for (;;) {
    iovec io{chunk, sizeof chunk};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    bool carried = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
        continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fdsIn_.push_back(fd);
      }
      carried = true;
    }
    // A descriptor the kernel could not give us (out of descriptors, or more than fit)
    // was closed on the way: its frame claims -1 in its place.
    if (message.msg_flags & MSG_CTRUNC) {
      fdsIn_.push_back(-1);
      carried = true;
    }
    if (fdsIn_.size() > kMaxUnclaimed)
      return false;
    if (n == 0)
      return false;
    // Frames already taken leave the buffer once, not one by one.
    if (inAt_ > 0) {
      in_.erase(0, inAt_);
      inAt_ = 0;
    }
    in_.append(chunk, static_cast<size_t>(n));
    // A read stops after bytes that came with descriptors, so a short one that carried
    // some says nothing about what is left.
    if (static_cast<size_t>(n) < sizeof chunk && !carried)
      return true;
  }
}

Decode Connection::next(Frame &frame) {
  Decode d = decodeAt(in_, inAt_, frame);
  if (inAt_ == in_.size()) {
    in_.clear();
    inAt_ = 0;
  }
  return d;
}

bool Connection::takeDescriptor(int &fd) {
  if (fdsIn_.empty())
    return false;
  fd = fdsIn_.front();
  fdsIn_.pop_front();
  return true;
}

bool Connection::send(const Frame &frame) {
  if (!encode(frame, out_))
    return false;
  return flush();
}

bool Connection::queue(const Frame &frame, int fd) {
  size_t offset = out_.size();
  if (!encode(frame, out_)) {
    ::close(fd);
    return false;
  }
  fdsOut_.emplace_back(offset, fd);
  return true;
}

bool Connection::flush() {
  while (!out_.empty()) {
    // Bytes up to the next frame that carries a descriptor go plainly; that frame goes
    // with its descriptor attached to its first byte.
    bool attach = !fdsOut_.empty() && fdsOut_.front().first == 0;
    size_t length = out_.size();
    if (fdsOut_.size() > (attach ? 1u : 0u))
      length = fdsOut_[attach ? 1 : 0].first;
    ssize_t n;
    if (attach) {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      iovec io{out_.data(), length};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr *c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fdsOut_.front().second, sizeof(int));
      n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = ::send(fd_, out_.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    if (n > 0) {
      if (attach) {
        ::close(fdsOut_.front().second); // the peer holds it now
        fdsOut_.pop_front();
      }
      out_.erase(0, static_cast<size_t>(n));
      for (auto &pending : fdsOut_)
        pending.first -= static_cast<size_t>(n);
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
