/*
 * Sets up where the router listens. It either checks or creates a private directory and binds a
 * fresh owner-only Unix socket in it, or takes over a listening socket that a service manager
 * passed in. listenAt calls secureDirectory on the socket's parent, then probes for a live router,
 * removes a stale socket and binds. Every failure returns with a readable reason in why.
 */
#include "router/listener.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "router/connection.h"

namespace qvl::route {

namespace {

std::string octal(mode_t mode) {
  char text[8];
  // Keeps the permission and special bits only: a mode of 040755 prints as "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

} // namespace

bool secureDirectory(const std::string &dir, std::string &why) {
  // An existing entry is accepted here and judged below, whatever kind of file it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  // Whether we made it or found it, it is judged by what is there now, opened without
  // following a link.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    // Opening a symbolic link with O_NOFOLLOW fails with ELOOP or ENOTDIR; lstat confirms the link
    // so that the reason says so.
    if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      why = dir + " is a symbolic link";
    else
      why = "cannot open " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) {
    why = "cannot examine " + dir + ": " + std::strerror(errno);
    return false;
  }
  // The directory must belong to the effective user.
  if (st.st_uid != ::geteuid()) {
    why = dir + " belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(::geteuid());
    return false;
  }
  // Read and search bits for others are allowed: 0755 passes, while 0775 fails.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = dir + " can be written by group or others (mode " + octal(st.st_mode) + ")";
    return false;
  }
  return true;
}

int listenAt(const std::string &path, std::string &why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, so a path as long as the array is refused.
  if (path.size() >= sizeof addr.sun_path) {
    why = "socket path too long: " + path;
    return -1;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent, so the current directory is checked instead.
  if (!secureDirectory(dir.empty() ? "." : dir, why))
    return -1;
  // A socket that answers belongs to a running router; one that does not is stale.
  if (int probe = connectTo(path); probe >= 0) {
    ::close(probe);
    why = "a router already listens on " + path;
    return -1;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at path counts as "not a socket" and is left
  // in place.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      why = path + " exists and is not a socket";
      return -1;
    }
    ::unlink(path.c_str());
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "cannot make a socket: " + std::string(std::strerror(errno));
    return -1;
  }
  // The mode is set on the socket before bind gives it a name, and the umask keeps
  // bind from granting more: nothing is changed through the path afterwards.
  int made = ::fchmod(fd, 0600);
  if (made == 0) {
    // Under umask 0177, bind creates the socket file with at most 0600.
    mode_t old = ::umask(0177);
    made = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
  }
  if (made != 0 || ::listen(fd, 128) != 0) {
    why = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The LISTEN_* variables are removed before any check, so they are gone on every outcome,
// including None and Unusable.
Activation takeActivatedListener(int &fd, std::string &path, std::string &why) {
  constexpr int kFirst = 3;
  const char *pidText = std::getenv("LISTEN_PID");
  const char *countText = std::getenv("LISTEN_FDS");
  std::string pid = pidText ? pidText : "", count = countText ? countText : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // A different PID means the variables were meant for another process, so they are not used.
  if (pid.empty() || count.empty() || count == "0" || pid != std::to_string(::getpid()))
    return Activation::None;
  // A count of "2", or any text other than "0" or "1", makes the handover unusable.
  if (count != "1") {
    why = "the service manager handed over " + count + " descriptors; the router takes exactly one socket";
    return Activation::Unusable;
  }
  int type = 0, listening = 0;
  socklen_t length = sizeof type;
  sockaddr_un addr{};
  socklen_t addrLength = sizeof addr;
  bool stream = ::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  length = sizeof listening;
  bool accepting = ::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
  // A first byte other than NUL and a length beyond the path's offset rule out unnamed and
  // abstract sockets.
  bool named = ::getsockname(kFirst, reinterpret_cast<sockaddr *>(&addr), &addrLength) == 0 &&
               addr.sun_family == AF_UNIX && addrLength > offsetof(sockaddr_un, sun_path) + 1 &&
               addr.sun_path[0] != '\0';
  if (!stream || !accepting || !named) {
    why = "the descriptor the service manager handed over is not a listening Unix stream socket with a path";
    return Activation::Unusable;
  }
  int flags = ::fcntl(kFirst, F_GETFL);
  // O_NONBLOCK is added to the flags already set; FD_CLOEXEC keeps programs this process executes
  // from inheriting the socket.
  if (flags < 0 || ::fcntl(kFirst, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(kFirst, F_SETFD, FD_CLOEXEC) != 0) {
    why = "cannot set up the handed-over socket: " + std::string(std::strerror(errno));
    return Activation::Unusable;
  }
  fd = kFirst;
  // strnlen handles a name that fills sun_path with no NUL.
  path.assign(addr.sun_path, ::strnlen(addr.sun_path, sizeof addr.sun_path));
  return Activation::Taken;
}

} // namespace qvl::route
