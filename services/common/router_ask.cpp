/*
 * Sends one command line to a device through the router library and polls for its reply in slices
 * of at most kWaitSliceMs. Polling ends on a reply, an error, the deadline or the stop flag. Each
 * library call holds gate shared when one is given. The answer carries code 0 with the reply and
 * outcome, or a router error code, kNoReplyInTime or kStopped.
 */
#include "services/common/router_ask.h"

#include <algorithm>
#include <chrono>

#include "qvl/qvlroute.h"

namespace qvl::services {

namespace {
constexpr int kWaitSliceMs = 100; // how often a wait looks at the stop flag
} // namespace

RouterAnswer askRouter(uint16_t handle, int16_t device, const std::string &line, int timeoutMs,
                       const std::atomic<bool> *stop, std::shared_mutex *gate) {
  auto call = [gate](auto f) {
    if (gate == nullptr)
      return f();
    std::shared_lock lock(*gate);
    return f();
  };
  RouterAnswer answer;
  int16_t rc = call([&] { return SendQVLCommand(handle, device, line.c_str(), 1); });
  // The deadline counts from after the send, so the send's own time does not shorten the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (rc == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool stopped = stop != nullptr && stop->load();
    // On a stop or at the deadline, the pending reply is aborted before returning.
    if (stopped || left.count() <= 0) {
      call([&] { return AbortQVLReply(handle, device); });
      answer.code = stopped ? kStopped : kNoReplyInTime;
      return answer;
    }
    // The slice is the smaller of the time left and 100 ms: 250 ms left gives 100, and 40 ms left
    // gives 40.
    int slice = static_cast<int>(std::min<long long>(left.count(), kWaitSliceMs));
    rc = call([&] { return WaitQVLReply(handle, slice); });
    // Not-ready means keep waiting; resetting rc to 0 keeps the loop going.
    if (rc == QVL_ROUTE_NOT_READY) {
      rc = 0;
      continue;
    }
    if (rc != 0)
      break;
    char buffer[QVL_ROUTE_MAX_TEXT + 1];
    int16_t from = 0, outcome = -1;
    rc = call([&] { return GetQVLReplyOutcome(handle, &from, buffer, sizeof buffer, &outcome); });
    if (rc == QVL_ROUTE_NOT_READY) {
      rc = 0;
      continue;
    }
    // Only code 0 fills in the reply and outcome; any other code is returned with them left at
    // their defaults.
    if (rc == 0) {
      answer.reply = buffer;
      answer.outcome = outcome;
    }
    break;
  }
  answer.code = rc;
  return answer;
}

bool handleLost(int16_t code) {
  return code == QVL_ROUTE_CONNECTION_LOST || code == QVL_ROUTE_BAD_HANDLE || code == QVL_ROUTE_UNREACHABLE;
}

} // namespace qvl::services
