/*
 * Keeps one lazily opened router handle per session. ensureOpen and close hold the gate
 * exclusively around the library's open and close calls. ask hands the same gate to askRouter
 * along with the handle.
 */
#include "services/web/router_gate.h"

#include <mutex>
#include <shared_mutex>

#include "qvl/qvlroute.h"
#include "services/common/router_ask.h"

namespace qvl::web {
namespace {

// Opening and closing change the library's table of handles; every other call only
// looks a handle up.
std::shared_mutex &gate() {
  static std::shared_mutex m;
  return m;
}

} // namespace

RouterSession::~RouterSession() { close(); }

void RouterSession::close() {
  if (!open_)
    return;
  std::unique_lock lock(gate());
  CloseQVLInterface(handle_);
  open_ = false;
}

int16_t RouterSession::ensureOpen() {
  if (open_)
    return 0;
  std::unique_lock lock(gate());
  int16_t rc = OpenQVLInterface(&handle_);
  open_ = rc == 0;
  return rc;
}

Exchange RouterSession::ask(int16_t device, const std::string &line, int timeoutMs, const std::atomic<bool> *stop) {
  Exchange ex;
  if (int16_t rc = ensureOpen(); rc != 0) {
    ex.routerCode = rc;
    return ex;
  }
  services::RouterAnswer answer = services::askRouter(handle_, device, line, timeoutMs, stop, &gate());
  // A stop is reported as kNoReplyInTime too. When askRouter reports the handle lost, it is closed
  // so the next ask reopens it.
  bool timedOut = answer.code == services::kNoReplyInTime || answer.code == services::kStopped;
  ex.routerCode = timedOut ? kNoReplyInTime : answer.code;
  ex.reply = std::move(answer.reply);
  ex.outcome = answer.outcome;
  if (services::handleLost(answer.code))
    close();
  return ex;
}

} // namespace qvl::web
