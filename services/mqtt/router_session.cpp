#include "services/mqtt/router_session.h"

#include "qvl/qvlroute.h"

namespace qvl::mqtt {

RouterSession::~RouterSession() { close(); }

void RouterSession::close() {
  if (open_)
    CloseQVLInterface(handle_);
  open_ = false;
}

RouterReply RouterSession::ask(int16_t device, const std::string &line, int32_t timeoutMs) {
  RouterReply reply;
  if (!open_) {
    reply.router = OpenQVLInterface(&handle_);
    if (reply.router != 0)
      return reply;
    open_ = true;
  }
  reply.router = SendQVLCommand(handle_, device, line.c_str(), 1);
  if (reply.router == 0)
    reply.router = WaitQVLReply(handle_, timeoutMs);
  if (reply.router == QVL_ROUTE_NOT_READY) {
    AbortQVLReply(handle_, device);
    return reply;
  }
  if (reply.router == 0) {
    char buffer[QVL_ROUTE_MAX_TEXT + 1];
    int16_t from = 0, outcome = -1;
    reply.router = GetQVLReplyOutcome(handle_, &from, buffer, sizeof buffer, &outcome);
    if (reply.router == 0) {
      reply.text = buffer;
      reply.outcome = outcome;
    }
  }
  if (reply.router == QVL_ROUTE_CONNECTION_LOST || reply.router == QVL_ROUTE_UNREACHABLE)
    close();
  return reply;
}

} // namespace qvl::mqtt
