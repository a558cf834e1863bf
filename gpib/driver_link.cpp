#include "gpib/driver_link.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "gpibcommon/protocol.h"

namespace qvl::gpib {

namespace {

bool sendAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Only a daemon run by this user or by root is the driver; anyone else who listens at
// the path hears nothing from us.
bool trustedPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  return cred.uid == 0 || cred.uid == ::geteuid();
}

} // namespace

int openDriver(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return kNoHandle;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return kNoHandle;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || !trustedPeer(fd)) {
    ::close(fd);
    return kNoHandle;
  }
  return fd;
}

void closeDriver(int handle) {
  if (handle >= 0)
    ::close(handle);
}

bool deviceIoControl(int handle, uint32_t code, std::span<const uint8_t> input, std::span<uint8_t> output,
                     uint32_t &returned) {
  returned = 0;
  if (handle < 0 || input.size() > wire::kMaxInput || output.size() > wire::kMaxOutput)
    return false;
  auto frame = wire::encodeRequest(code, input, static_cast<uint32_t>(output.size()));
  if (!sendAll(handle, frame.data(), frame.size()))
    return false;
  // Header and output arrive together as a rule: one receive into one buffer.
  std::vector<uint8_t> reply(wire::kReplyHeader + output.size());
  size_t got = 0;
  size_t want = wire::kReplyHeader;
  uint32_t size = 0;
  while (got < want) {
    // Sleep in poll, not in recv: a blocking receive on a Unix socket is also woken each
    // time the daemon takes our request off the socket (room to write again), which costs
    // a second wake-up per request; poll sleeps through wake-ups for room.
    pollfd p{handle, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR)
      return false;
    ssize_t k = ::recv(handle, reply.data() + got, reply.size() - got, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (k <= 0)
      return false;
    got += static_cast<size_t>(k);
    if (want == wire::kReplyHeader && got >= wire::kReplyHeader) {
      size = wire::get32(reply.data() + 4);
      if (size > output.size())
        return false; // a reply larger than asked for: the stream cannot be trusted
      want = wire::kReplyHeader + size;
    }
  }
  if (got > want)
    return false; // more than one reply: the stream cannot be trusted
  auto result = static_cast<int32_t>(wire::get32(reply.data()));
  if (result != wire::kResultOk)
    return false;
  std::memcpy(output.data(), reply.data() + wire::kReplyHeader, size);
  returned = size;
  return true;
}

} // namespace qvl::gpib
