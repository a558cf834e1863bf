/*
 * Serves the driver over a Unix socket: FrameHandler collects one client's bytes, cuts them into
 * request frames, runs each through Driver::deviceIoControl and appends the encoded replies.
 * Server owns the listening socket and a map of clients, each with its FrameHandler, its queue of
 * reply bytes and a closing flag, and the event loop calls accept, readable and writable. A client
 * is watched for reading only while its queue is empty and for writing only while it is not, so
 * its requests are answered strictly in order. All clients share one Driver and so one set of
 * settings and one controller mode.
 */
#include "ieeedrv/server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "gpibcommon/protocol.h"
#include "platform/log.h"

namespace qvl::gpib {

// Incoming bytes are appended first, so a frame may arrive in any number of pieces.
bool FrameHandler::feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &replies) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  bool open = true;
  // Replies waiting for the client are bounded: the rest of its frames wait until they
  // have gone out.
  while (replies.size() < kMaxQueuedReplies && pending_.size() - at >= wire::kRequestHeader) {
    wire::RequestHeader h = wire::decodeRequestHeader(pending_.data() + at);
    if (!wire::acceptable(h)) {
      auto reply = wire::encodeReply(wire::kResultBadFrame, {});
      replies.insert(replies.end(), reply.begin(), reply.end());
      open = false;
      // A refused header throws away everything buffered, and false tells the caller to close once
      // the -2 reply has gone.
      at = pending_.size();
      break;
    }
    // Incomplete input: the header stays buffered until the rest arrives.
    if (pending_.size() - at - wire::kRequestHeader < h.inputSize)
      break;
    std::span<const uint8_t> input(pending_.data() + at + wire::kRequestHeader, h.inputSize);
    // Zero-filled to the client's output size, so the driver sees exactly the room the client
    // asked for.
    output_.assign(h.outputSize, 0);
    IoctlResult r = driver_.deviceIoControl(h.code, input, output_);
    if (trace_)
      traceRequest(h.code, input, r);
    // Only the bytes the driver reported as returned are sent back.
    auto reply = wire::encodeReply(r.result, std::span<const uint8_t>(output_.data(), r.returned));
    replies.insert(replies.end(), reply.begin(), reply.end());
    at += wire::kRequestHeader + h.inputSize;
  }
  // Consumed frames are erased once per call, not once per frame.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return open;
}

void FrameHandler::traceRequest(uint32_t code, std::span<const uint8_t> input, const IoctlResult &r) const {
  char line[160];
  // The plain line is used when there is no packet to decode or the reply holds no status.
  if (code != kIoctlRequest || input.size() < kPacketHeader || r.returned < 2) {
    std::snprintf(line, sizeof line, "code 0x%08X input %zu bytes -> result %d, %u bytes\n", code, input.size(),
                  r.result, r.returned);
  } else {
    unsigned op = input[0] | input[1] << 8, count = input[2] | input[3] << 8;
    unsigned status = output_[0] | output_[1] << 8;
    // The reply count is shown only when the reply reached 4 bytes.
    unsigned replyCount = r.returned >= 4 ? (output_[2] | output_[3] << 8) : 0;
    std::snprintf(line, sizeof line, "operation %u count %u -> status %u (%.*s) count %u\n", op, count, status,
                  static_cast<int>(statusText(static_cast<uint16_t>(status)).size()),
                  statusText(static_cast<uint16_t>(status)).data(), replyCount);
  }
  log::trace(line);
}

Server::Server(Driver &driver, ServerOptions options) : driver_(driver), options_(std::move(options)) {}

Server::~Server() {
  for (auto &[fd, client] : clients_)
    ::close(fd);
  // The path is unlinked only when this server bound it.
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(options_.socketPath.c_str());
  }
}

bool Server::listen(std::string &error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path.
  if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof(addr.sun_path)) {
    error = "socket path is empty or too long: " + options_.socketPath;
    return false;
  }
  std::memcpy(addr.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(options_.socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = options_.socketPath + " exists and is not a socket";
      ::close(fd);
      return false;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An existing socket nobody answers on is taken as stale and removed; one that answers belongs
    // to a running daemon and is left alone.
    bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (probe >= 0)
      ::close(probe);
    if (answered) {
      error = "another driver daemon answers on " + options_.socketPath;
      ::close(fd);
      return false;
    }
    ::unlink(options_.socketPath.c_str());
  }
  // Created owner-only from the start, so nobody can connect before the mode is set.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) {
    error = "bind " + options_.socketPath + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (options_.group) {
    // With a group the socket gets that group and mode 0660; if that fails, the socket is removed.
    if (::chown(options_.socketPath.c_str(), static_cast<uid_t>(-1), *options_.group) != 0 ||
        ::chmod(options_.socketPath.c_str(), 0660) != 0) {
      error = "cannot give the socket to its group: " + std::string(std::strerror(errno));
      ::close(fd);
      ::unlink(options_.socketPath.c_str());
      return false;
    }
  }
  if (::listen(fd, 16) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    ::unlink(options_.socketPath.c_str());
    return false;
  }
  listenFd_ = fd;
  // The listening socket is watched for readability, which means clients waiting to be accepted.
  loop_.watch(listenFd_, POLLIN, [this](short) { accept(); });
  return true;
}

// The daemon's own user and root always; members of the configured group when one is set.
bool Server::allowed(int fd) const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return false;
  if (cred.uid == 0 || cred.uid == ::geteuid())
    return true;
  if (!options_.group)
    return false;
  // The peer process's primary group is tested before the user's group list.
  if (cred.gid == *options_.group)
    return true;
  passwd pw{};
  passwd *found = nullptr;
  std::vector<char> buf(4096);
  if (::getpwuid_r(cred.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return false;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // getgrouplist fails when 64 entries are too few and sets n to the count needed, so one retry
  // with that size follows.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
      return false;
  }
  for (int k = 0; k < n; ++k)
    if (groups[static_cast<size_t>(k)] == *options_.group)
      return true;
  return false;
}

void Server::accept() {
  for (;;) {
    // Nonblocking, so the loop takes every waiting client and stops at the first failure.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return; // EAGAIN, or a client that went away before we took it
    // Refused peers are closed without any reply.
    if (!allowed(fd)) {
      ::close(fd);
      continue;
    }
    clients_.emplace(std::piecewise_construct, std::forward_as_tuple(fd), std::forward_as_tuple(driver_, options_.trace));
    watchClient(fd);
  }
}

void Server::watchClient(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end())
    return;
  // Exactly one of POLLIN or POLLOUT, chosen by whether replies are queued.
  short events = it->second.out.empty() ? POLLIN : POLLOUT;
  loop_.watch(fd, events, [this, fd](short revents) {
    // Writing comes first when both are reported.
    if (revents & POLLOUT)
      writable(fd);
    else if (revents & (POLLIN | POLLHUP | POLLERR))
      readable(fd);
  });
}

void Server::drop(int fd) {
  // Unwatched before closing, so the loop keeps no callback for a descriptor number that may be
  // reused.
  loop_.unwatch(fd);
  clients_.erase(fd);
  ::close(fd);
}

void Server::readable(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end())
    return;
  uint8_t buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // Zero means the peer closed; any error other than would-block or interrupt drops the client.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    drop(fd);
    return;
  }
  if (n < 0)
    return;
  Client &c = it->second;
  // A refused frame only marks the client; it stays until its replies are sent.
  if (!c.frames.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)), c.out))
    c.closing = true;
  // Replies are sent at once when the socket takes them, rather than waiting for the next poll.
  if (!c.out.empty())
    writable(fd);
}

void Server::writable(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end())
    return;
  Client &c = it->second;
  while (!c.out.empty()) {
    // MSG_NOSIGNAL makes a vanished peer give an error instead of SIGPIPE.
    ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      if (errno == EINTR)
        continue;
      drop(fd);
      return;
    }
    // A partial send removes only the bytes that went.
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  // A closing client is dropped only once its last reply, the -2 reply included, has gone out.
  if (c.out.empty() && c.closing) {
    drop(fd);
    return;
  }
  // Frames held back while replies queued up get their turn in a later iteration, so
  // one busy client does not keep the others waiting.
  if (c.out.empty() && !c.frames.feed({}, c.out))
    c.closing = true;
  // While a reply waits for room, the client's further requests wait too: one answer at
  // a time, in order.
  watchClient(fd);
}

// One pass of the event loop, waiting at most timeoutMs for activity.
void Server::runOnce(int timeoutMs) { loop_.runOnce(timeoutMs); }

} // namespace qvl::gpib
