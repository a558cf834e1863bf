#include "services/recorder/router_link.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "qvl/qvlroute.h"

namespace qvl::rec {

namespace {
constexpr int kFirstBackoffMs = 100;
constexpr int kLongestBackoffMs = 5000;
constexpr int kWaitSliceMs = 100; // how often a wait looks at the stop flag
} // namespace

RouterLink::RouterLink(int replyTimeoutMs, const std::atomic<bool> &stop) : replyTimeoutMs_(replyTimeoutMs), stop_(stop) {}

RouterLink::~RouterLink() { disconnect(); }

int16_t RouterLink::connect(int64_t nowMs) {
  if (open_)
    return 0;
  if (nowMs < nextAttemptMs_)
    return lastCode_;
  int16_t rc = OpenQVLInterface(&handle_);
  if (rc == 0) {
    open_ = true;
    backoffMs_ = 0;
    ++generation_;
    return 0;
  }
  backoffMs_ = backoffMs_ == 0 ? kFirstBackoffMs : std::min(backoffMs_ * 2, kLongestBackoffMs);
  nextAttemptMs_ = nowMs + backoffMs_;
  lastCode_ = rc;
  return rc;
}

void RouterLink::disconnect() {
  if (open_)
    CloseQVLInterface(handle_);
  open_ = false;
}

Answer RouterLink::ask(int16_t device, const std::string &line) {
  Answer answer;
  if (!open_) {
    answer.status = QVL_ROUTE_UNREACHABLE;
    return answer;
  }
  int16_t rc = SendQVLCommand(handle_, device, line.c_str(), 1);
  int waited = 0;
  while (rc == 0) {
    rc = WaitQVLReply(handle_, kWaitSliceMs);
    if (rc != QVL_ROUTE_NOT_READY)
      break;
    rc = 0;
    waited += kWaitSliceMs;
    if (stop_.load() || waited >= replyTimeoutMs_) {
      AbortQVLReply(handle_, device);
      answer.status = stop_.load() ? kStopped : kNoReplyInTime;
      return answer;
    }
  }
  if (rc == 0) {
    std::string buffer(QVL_ROUTE_MAX_TEXT + 1, '\0');
    int16_t from = 0, outcome = -1;
    rc = GetQVLReplyOutcome(handle_, &from, buffer.data(), static_cast<uint16_t>(buffer.size()), &outcome);
    if (rc == 0) {
      answer.reply = buffer.c_str();
      answer.outcome = outcome;
    }
  }
  if (rc == QVL_ROUTE_CONNECTION_LOST || rc == QVL_ROUTE_BAD_HANDLE) {
    disconnect();
    rc = QVL_ROUTE_CONNECTION_LOST;
  }
  answer.status = rc;
  return answer;
}

int RouterLink::failureOutcome(int16_t device, const Answer &answer) {
  if (answer.outcome >= 0)
    return answer.outcome;
  Answer report = ask(device, "REPORT");
  if (report.status != 0)
    return -1;
  // REPORT answers "%d" ("REP 0 %d" with echo on): the code is the last word.
  const std::string &r = report.reply;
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
