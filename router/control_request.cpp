/*
 * Sends one control frame to the router over a new client connection and waits for the answer: the
 * handshake opens the connection, the frame goes out with id 1, and frames are read until a Reply
 * carrying that id arrives.
 */
#include "router/control_request.h"

#include <memory>

#include "qvl/qvlroute.h"
#include "router/connection.h"
#include "router/handshake.h"

namespace qvl::route {

namespace {

ControlAnswer request(const std::string &socketPath, FrameType type, int16_t device) {
  ControlAnswer result;
  std::unique_ptr<Connection> io;
  result.status = handshake(io, socketPath, kRoleClient, -1);
  if (result.status != 0)
    return result;
  Frame ask;
  ask.type = type;
  ask.id = 1;
  ask.device = device;
  if (!io->send(ask) || !io->flushBlocking(kHandshakeMs)) {
    result.status = QVL_ROUTE_CONNECTION_LOST;
    return result;
  }
  Frame answer;
  // Frames other than the Reply to id 1 are skipped; a time-out or a closed socket ends the loop
  // and is reported as a lost connection.
  while (io->receiveFrame(answer, kControlAnswerMs)) {
    if (answer.type == FrameType::Reply && answer.id == 1) {
      result.status = answer.status;
      result.text = answer.text;
      return result;
    }
  }
  result.status = QVL_ROUTE_CONNECTION_LOST;
  return result;
}

} // namespace

ControlAnswer requestRestart(const std::string &socketPath, int16_t device) {
  return request(socketPath, FrameType::Restart, device);
}

ControlAnswer requestReload(const std::string &socketPath) { return request(socketPath, FrameType::Reload, 0); }

} // namespace qvl::route
