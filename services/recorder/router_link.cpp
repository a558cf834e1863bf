/*
 * Keeps one router connection per RouterLink, used from its device's thread. connect opens the
 * handle with a doubling back-off after failures. ask sends one command, then waits in slices that
 * check the stop flag and call the waiting hook, and finally fetches the reply and its outcome. A
 * code that means the handle was lost closes the link, so the next connect opens it anew.
 * failureOutcome asks REPORT when a reply carried no outcome.
 */
#include "services/recorder/router_link.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "client/library_gate.h"

#include "qvl/qvlroute.h"

namespace qvl::rec {

namespace {
// After failed attempts the wait grows 100, 200, 400 ms and so on, capped at 5000 ms.
constexpr int kFirstBackoffMs = 100;
constexpr int kLongestBackoffMs = 5000;

// Each device's link runs on a thread of its own: opening and closing a handle take the
// library alone, every other call shares it (the gate every client of this process passes).
std::unique_lock<client::LibraryGate> alone() { return std::unique_lock(client::libraryGate()); }
std::shared_lock<client::LibraryGate> shared() { return std::shared_lock(client::libraryGate()); }
} // namespace

RouterLink::RouterLink(int replyTimeoutMs, const std::atomic<bool> &stop) : replyTimeoutMs_(replyTimeoutMs), stop_(stop) {}

RouterLink::~RouterLink() { disconnect(); }

int16_t RouterLink::connect(int64_t nowMs) {
  if (open_)
    return 0;
  // Within the back-off the library is not called; the last attempt's code is returned again.
  if (nowMs < nextAttemptMs_)
    return lastCode_;
  int16_t rc;
  {
    auto gate = alone();
    rc = OpenQVLInterface(&handle_);
  }
  if (rc == 0) {
    open_ = true;
    backoffMs_ = 0;
    ++generation_;
    return 0;
  }
  // A success resets backoffMs_ to 0, so after a loss the next failure starts again at 100 ms.
  backoffMs_ = backoffMs_ == 0 ? kFirstBackoffMs : std::min(backoffMs_ * 2, kLongestBackoffMs);
  nextAttemptMs_ = nowMs + backoffMs_;
  lastCode_ = rc;
  return rc;
}

void RouterLink::disconnect() {
  if (open_) {
    auto gate = alone();
    CloseQVLInterface(handle_);
  }
  // The next connect after a disconnect tries at once unless an earlier failure's back-off is
  // still running.
  open_ = false;
}

// As services::askRouter, with the hook called between the slices of the wait.
Answer RouterLink::ask(int16_t device, const std::string &line) {
  Answer answer;
  if (!open_) {
    answer.status = QVL_ROUTE_UNREACHABLE;
    return answer;
  }
  int16_t rc;
  {
    auto gate = shared();
    rc = SendQVLCommand(handle_, device, line.c_str(), 1);
  }
  // The deadline starts after the send, so replyTimeoutMs_ bounds only the wait for the reply.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs_);
  while (rc == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool stopped = stop_.load();
    if (stopped || left.count() <= 0) {
      auto gate = shared();
      AbortQVLReply(handle_, device);
      answer.status = stopped ? kStopped : kNoReplyInTime;
      return answer;
    }
    {
      auto gate = shared();
      rc = WaitQVLReply(handle_, static_cast<int32_t>(std::min<long long>(left.count(), kWaitSliceMs)));
    }
    // A slice passed without a reply: the hook runs and the wait goes on until the deadline.
    if (rc == QVL_ROUTE_NOT_READY) {
      rc = 0;
      if (whileWaiting_)
        whileWaiting_();
      continue;
    }
    if (rc != 0)
      break;
    char buffer[QVL_ROUTE_MAX_TEXT + 1];
    int16_t from = 0, outcome = -1;
    {
      auto gate = shared();
      rc = GetQVLReplyOutcome(handle_, &from, buffer, sizeof buffer, &outcome);
    }
    // The reply has been signalled but its outcome is not ready yet, so the loop waits again.
    if (rc == QVL_ROUTE_NOT_READY) {
      rc = 0;
      continue;
    }
    if (rc == 0) {
      answer.reply = buffer;
      answer.outcome = outcome;
    }
    break;
  }
  answer.status = rc;
  // A lost handle is closed here and reported as QVL_ROUTE_CONNECTION_LOST, whatever the exact
  // code was.
  if (services::handleLost(rc)) {
    disconnect();
    answer.status = QVL_ROUTE_CONNECTION_LOST;
  }
  return answer;
}

int RouterLink::failureOutcome(int16_t device, const Answer &answer) {
  if (answer.outcome >= 0)
    return answer.outcome;
  // Only reached when the reply carried no outcome; if REPORT itself fails, the result is -1.
  Answer report = ask(device, "REPORT");
  if (report.status != 0)
    return -1;
  // REPORT answers "%d" ("REP 0 %d" with echo on): the code is the last word.
  const std::string &r = report.reply;
  // For "REP 0 -12 ": end is at '2', begin at '1', and the '-' before them gives -12. At most six
  // digits are read.
  size_t end = r.find_last_not_of(' ');
  if (end == std::string::npos || !std::isdigit(static_cast<unsigned char>(r[end])))
    return -1;
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(r[begin - 1])))
    --begin;
  bool negative = begin > 0 && r[begin - 1] == '-';
  long v = std::strtol(r.substr(begin, std::min<size_t>(end + 1 - begin, 6)).c_str(), nullptr, 10);
  return static_cast<int>(negative ? -v : v);
}

} // namespace qvl::rec
