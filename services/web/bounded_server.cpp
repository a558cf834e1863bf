#include "services/web/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvl::web {
namespace {

// Waits until fd is ready for events, at most ms; true when it is.
bool ready(int fd, short events, time_t sec, time_t usec) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(sec * 1000 + usec / 1000);
  int rc;
  do
    rc = ::poll(&p, 1, ms);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void address(const sockaddr_storage &a, std::string &ip, int &port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    auto *v4 = reinterpret_cast<const sockaddr_in *>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// A connection's stream: reads through a small buffer (the request line and headers are
// read a byte at a time), and takes at most budget bytes from the socket until reset.
class BoundedStream final : public httplib::Stream {
public:
  BoundedStream(int fd, time_t rs, time_t ru, time_t ws, time_t wu)
      : fd_(fd), readSec_(rs), readUsec_(ru), writeSec_(ws), writeUsec_(wu) {}
  void reset(size_t budget) { left_ = budget; }
  bool buffered() const { return begin_ < end_; }

  bool is_readable() const override { return buffered() || ready(fd_, POLLIN, readSec_, readUsec_); }
  bool is_writable() const override { return ready(fd_, POLLOUT, writeSec_, writeUsec_); }

  ssize_t read(char *ptr, size_t size) override {
    if (!buffered()) {
      if (left_ == 0)
        return -1; // the request is larger than allowed
      if (!is_readable())
        return -1;
      ssize_t n;
      do
        n = ::recv(fd_, buffer_, std::min(sizeof buffer_, left_), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0)
        return n;
      left_ -= static_cast<size_t>(n);
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char *ptr, size_t size) override {
    if (!is_writable())
      return -1;
    ssize_t n;
    do
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      address(a, ip, port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      address(a, ip, port);
  }
  socket_t socket() const override { return fd_; }

private:
  int fd_;
  time_t readSec_, readUsec_, writeSec_, writeUsec_;
  size_t left_ = 0;
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
};

} // namespace

bool BoundedServer::process_and_close_socket(socket_t sock) {
  BoundedStream stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_);
  bool ok = false;
  // Kept alive: each next request must begin within the keep-alive time; the server's
  // stop closes its listening socket, which ends the loop at the next request.
  for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
    // A request already buffered (sent right behind the last) needs no wait.
    if (!stream.buffered() && !ready(sock, POLLIN, keep_alive_timeout_sec_, 0))
      break;
    stream.reset(maxRequestBytes_);
    bool closed = false;
    ok = process_request(stream, count == 1, closed, nullptr);
    if (!ok || closed)
      break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

} // namespace qvl::web
