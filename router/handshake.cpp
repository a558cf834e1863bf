/*
 * Opens a connection to the router and trades a Hello for a Welcome, copies text into caller
 * buffers, and asks the router for its QVL.INI path over a connection that never sends a Hello.
 */
#include "router/handshake.h"

#include <cerrno>
#include <cstring>

#include "qvl/qvlroute.h"

namespace qvl::route {

int16_t handshake(std::unique_ptr<Connection> &io, const std::string &socketPath, uint16_t role,
                  int16_t device, int16_t abilities) {
  int fd = connectTo(socketPath);
  if (fd < 0)
    return errno == EPERM ? QVL_ROUTE_UNTRUSTED : QVL_ROUTE_UNREACHABLE;
  io = std::make_unique<Connection>(fd);
  Frame hello;
  hello.type = FrameType::Hello;
  hello.flags = role;
  hello.device = device;
  hello.status = abilities;
  Frame welcome;
  if (!io->send(hello) || !io->flushBlocking(kHandshakeMs) || !io->receiveFrame(welcome, kHandshakeMs) ||
      welcome.type != FrameType::Welcome) {
    io.reset();
    return QVL_ROUTE_UNREACHABLE;
  }
  // A nonzero Welcome status is passed back unchanged, but the connection is dropped, so io holds
  // a connection only on 0.
  if (welcome.status != 0)
    io.reset();
  return welcome.status;
}

void copyOut(const std::string &text, char *buffer, uint16_t size) {
  // For example, size 8 and a 20-character text copy 7 bytes, then the NUL.
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string askIniPath(const std::string &socketPath) {
  int fd = connectTo(socketPath);
  if (fd < 0)
    return {};
  Connection io(fd);
  Frame ask;
  ask.type = FrameType::IniPathRequest;
  Frame answer;
  if (io.send(ask) && io.flushBlocking(1000) && io.receiveFrame(answer, 1000) && answer.type == FrameType::IniPath)
    return answer.text;
  return {};
}

} // namespace qvl::route
