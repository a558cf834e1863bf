/*
 * Keeps one router handle, opened on the first ask and again after a call reports it lost; the
 * destructor closes it.
 */
#include "services/mqtt/router_session.h"

#include "qvl/qvlroute.h"
#include "services/common/router_ask.h"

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
    // An open failure returns its code as the router code, with empty text and outcome -1.
    reply.router = OpenQVLInterface(&handle_);
    if (reply.router != 0)
      return reply;
    open_ = true;
  }
  services::RouterAnswer answer = services::askRouter(handle_, device, line, timeoutMs);
  // A reply that did not come in time is reported as QVL_ROUTE_NOT_READY; other codes pass
  // through.
  reply.router = answer.code == services::kNoReplyInTime ? QVL_ROUTE_NOT_READY : answer.code;
  reply.text = std::move(answer.reply);
  reply.outcome = answer.outcome;
  // After a lost handle the session is closed so the next ask reopens it; the reply still carries
  // this call's result.
  if (services::handleLost(answer.code))
    close();
  return reply;
}

} // namespace qvl::mqtt
