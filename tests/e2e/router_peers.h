// Peers of the router for end-to-end tests: a client through libqvlroute, and raw
// connections for bytes and timings no library would produce.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qvl/qvlroute.h"
#include "router/connection.h"
#include "router/protocol.h"
#include "tests/support/process.h"

namespace qvl::test {

// Whether libqvlroute hands this process's commands straight to devices (the default)
// or routes them (QVL_ROUTE_LINKS=0; ctest runs the router suites both ways).
inline bool linksInUse() {
  const char *links = std::getenv("QVL_ROUTE_LINKS");
  return links == nullptr || std::strcmp(links, "0") != 0;
}

inline std::string testDeviceIni(int device) {
  return "[Device" + std::to_string(device) + "]\nProgram=" + buildPath("bin/test_device") + "\n";
}

// A client of the router's interface with its own connection.
class Client {
public:
  explicit Client(const std::string &socket) {
    ::setenv("QVL_ROUTER", socket.c_str(), 1);
    rc = OpenQVLInterface(&handle);
  }
  ~Client() {
    if (rc == 0)
      CloseQVLInterface(handle);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  void send(int device, const std::string &line, bool reply = true) {
    ASSERT_EQ(SendQVLCommand(handle, static_cast<int16_t>(device), line.c_str(), reply ? 1 : 0), 0);
  }
  // The next reply, or "<code N>".
  std::string next(int timeoutMs = 10000) {
    int16_t r = WaitQVLReply(handle, timeoutMs);
    char text[QVL_ROUTE_MAX_TEXT + 1] = "";
    int16_t from = -1;
    if (r == 0)
      r = GetQVLReply(handle, &from, text, sizeof text, 0);
    return r == 0 ? std::string(text) : "<code " + std::to_string(r) + ">";
  }
  // The next reply with the outcome it carried: "<text>|<outcome>", or "<code N>|<outcome>".
  std::string nextWithOutcome(int timeoutMs = 10000) {
    int16_t r = WaitQVLReply(handle, timeoutMs);
    char text[QVL_ROUTE_MAX_TEXT + 1] = "";
    int16_t from = -1;
    int16_t outcome = -2;
    if (r == 0)
      r = GetQVLReplyOutcome(handle, &from, text, sizeof text, &outcome);
    return (r == 0 ? std::string(text) : "<code " + std::to_string(r) + ">") + "|" + std::to_string(outcome);
  }
  uint16_t handle = 0;
  int16_t rc = -1;
};

// A raw connection to the router socket, for bytes no library would send.
inline int rawConnect(const std::string &path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw client speaking frames itself: Hello, Send and the frames that come back.
class RawClient {
public:
  explicit RawClient(const std::string &path) : io_(rawConnect(path)) {}
  bool connected() const { return io_.fd() >= 0; }
  // Sends Hello as a client; true once the Welcome (status 0) is back.
  bool hello(int timeoutMs = 10000) {
    route::Frame frame;
    frame.type = route::FrameType::Hello;
    frame.flags = route::kRoleClient;
    return write(frame) && io_.receiveFrame(frame, timeoutMs) && frame.type == route::FrameType::Welcome &&
           frame.status == 0;
  }
  bool send(uint32_t sequence, int device, const std::string &line, bool reply = true) {
    route::Frame frame;
    frame.type = route::FrameType::Send;
    frame.id = sequence;
    frame.device = static_cast<int16_t>(device);
    frame.flags = reply ? QVL_FLAG_REPLY_WANTED : 0;
    frame.text = line;
    return write(frame);
  }
  bool write(const route::Frame &frame) { return io_.send(frame) && io_.flushBlocking(10000); }
  // Asks for a link to device with the socket fd (a copy of it goes; none when fd < 0).
  bool requestLink(uint32_t sequence, int device, int fd) {
    route::Frame request;
    request.type = route::FrameType::LinkRequest;
    request.id = sequence;
    request.device = static_cast<int16_t>(device);
    bool queued = fd >= 0 ? io_.queue(request, ::dup(fd)) : io_.queue(request);
    return queued && io_.flushBlocking(10000);
  }
  bool receive(route::Frame &frame, int timeoutMs = 10000) { return io_.receiveFrame(frame, timeoutMs); }
  int fd() const { return io_.fd(); }

private:
  route::Connection io_;
};

// true when the router closes the connection (read gives end of file) within 10 s.
inline bool closedByRouter(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0)
    return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

inline void expectCleanExit(RouterFixture &router) {
  int status = router.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "router status " << status << "\n" << router.log();
}

} // namespace qvl::test
