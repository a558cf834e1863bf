/*
 * Wraps one libqvlroute handle: open and close take the process gate exclusively, while every
 * other library call takes it shared for that one call only. send issues a command and returns its
 * status; ask also collects the reply, waiting in slices of at most 100 ms, checking the stop flag
 * and the deadline between them and aborting the reply when either ends the wait. A code that
 * means the handle is lost closes it, so the next call opens it again.
 */
#include "client/router_handle.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "client/library_gate.h"
#include "qvl/qvlroute.h"

namespace qvl::client {

namespace {

constexpr int kWaitSliceMs = 100; // a wait looks at the stop flag, and lets an opener in, this often

template <typename F> auto shared(F f) {
  std::shared_lock lock(libraryGate());
  return f();
}

bool handleLost(int16_t code) {
  return code == QVL_ROUTE_CONNECTION_LOST || code == QVL_ROUTE_BAD_HANDLE || code == QVL_ROUTE_UNREACHABLE ||
         code == QVL_ROUTE_UNTRUSTED;
}

} // namespace

RouterHandle::~RouterHandle() { close(); }

int16_t RouterHandle::open() {
  if (open_)
    return 0;
  std::unique_lock lock(libraryGate());
  int16_t rc = OpenQVLInterface(&handle_);
  if (rc == 0) {
    open_ = true;
    ++generation_;
  }
  return rc;
}

void RouterHandle::close() {
  if (!open_)
    return;
  std::unique_lock lock(libraryGate());
  CloseQVLInterface(handle_);
  open_ = false;
}

void RouterHandle::settle(int16_t code) {
  if (handleLost(code))
    close();
}

Status RouterHandle::send(int16_t device, const std::string &line) {
  int16_t rc = open();
  if (rc == 0)
    rc = shared([&] { return SendQVLCommand(handle_, device, line.c_str(), 0); });
  settle(rc);
  return Status::router(rc);
}

Exchange RouterHandle::ask(int16_t device, const std::string &line, int timeoutMs, const std::atomic<bool> *stop,
                           const std::function<void()> &whileWaiting) {
  Exchange out;
  int16_t rc = open();
  if (rc == 0)
    rc = shared([&] { return SendQVLCommand(handle_, device, line.c_str(), 1); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (rc == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool stopped = stop != nullptr && stop->load();
    if (stopped || left.count() <= 0) {
      // The abort's own result is not checked; the status tells why the wait ended.
      shared([&] { return AbortQVLReply(handle_, device); });
      out.status = Status::client(stopped ? ClientCode::kStopped : ClientCode::kNoReplyInTime);
      return out;
    }
    // Example: 250 ms left gives a 100 ms slice, 40 ms left gives 40, so no slice asks past the
    // deadline.
    int slice = static_cast<int>(std::min<long long>(left.count(), kWaitSliceMs));
    rc = shared([&] { return WaitQVLReply(handle_, slice); });
    // whileWaiting runs between slices, with the gate released.
    if (rc == QVL_ROUTE_NOT_READY) {
      rc = 0;
      if (whileWaiting)
        whileWaiting();
      continue;
    }
    if (rc != 0)
      break;
    char buffer[QVL_ROUTE_MAX_TEXT + 1];
    // -1 is what judgeOutcome reads as no carried outcome.
    int16_t from = 0, outcome = -1;
    rc = shared([&] { return GetQVLReplyOutcome(handle_, &from, buffer, sizeof buffer, &outcome); });
    if (rc == QVL_ROUTE_NOT_READY) {
      rc = 0;
      continue;
    }
    if (rc == 0) {
      out.text = buffer;
      out.outcome = outcome;
    }
    break;
  }
  settle(rc);
  out.status = Status::router(rc);
  return out;
}

} // namespace qvl::client
