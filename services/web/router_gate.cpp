#include "services/web/router_gate.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "qvl/qvlroute.h"

namespace qvl::web {
namespace {

// Opening and closing change the library's table of handles; every other call only
// looks a handle up.
std::shared_mutex &gate() {
  static std::shared_mutex m;
  return m;
}

constexpr int kWaitSliceMs = 100;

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
  int16_t rc;
  {
    std::shared_lock lock(gate());
    rc = SendQVLCommand(handle_, device, line.c_str(), 1);
  }
  if (rc != 0) {
    close();
    ex.routerCode = rc;
    return ex;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (stop && stop->load())) {
      std::shared_lock lock(gate());
      AbortQVLReply(handle_, device);
      ex.routerCode = kNoReplyInTime;
      return ex;
    }
    std::shared_lock lock(gate());
    rc = WaitQVLReply(handle_, static_cast<int32_t>(std::min<long>(left.count(), kWaitSliceMs)));
    if (rc == QVL_ROUTE_NOT_READY)
      continue;
    if (rc == 0) {
      static thread_local char buffer[QVL_ROUTE_MAX_TEXT + 1];
      int16_t from = 0, outcome = -1;
      rc = GetQVLReplyOutcome(handle_, &from, buffer, sizeof buffer, &outcome);
      if (rc == QVL_ROUTE_NOT_READY)
        continue;
      if (rc == 0) {
        ex.reply = buffer;
        ex.outcome = outcome;
      }
    }
    break;
  }
  if (rc == QVL_ROUTE_CONNECTION_LOST) {
    ex.routerCode = rc;
    close();
    return ex;
  }
  ex.routerCode = rc;
  return ex;
}

} // namespace qvl::web
