// The recorder's road to devices: one router connection, one command at a time, each
// answered with its reply and outcome, or with the router's code when the router or the
// device failed it. The connection is made again with back-off after it breaks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "services/common/router_ask.h"

namespace qvl::rec {

struct Answer {
  int16_t status = 0;   // 0, a router code (qvlroute.h), or kNoReplyInTime / kStopped
  std::string reply;
  int outcome = -1;     // the command's outcome as the reply carried it, -1 when none
};

class RouterLink {
public:
  static constexpr int16_t kNoReplyInTime = services::kNoReplyInTime;
  static constexpr int16_t kStopped = services::kStopped;

  // stop: set from a signal handler; waits give up when it is set.
  RouterLink(int replyTimeoutMs, const std::atomic<bool> &stop);
  ~RouterLink();
  RouterLink(const RouterLink &) = delete;
  RouterLink &operator=(const RouterLink &) = delete;

  bool connected() const { return open_; }
  // Counts the connections made; a new one means the devices may have started afresh.
  uint64_t generation() const { return generation_; }
  // Connects unless connected or still within the back-off after a failed attempt;
  // 0 when connected, else the router's code of the last attempt.
  int16_t connect(int64_t nowMs);
  void disconnect();

  Answer ask(int16_t device, const std::string &line);

  // Called between the slices of a wait for a reply (at least every kWaitSliceMs), so that
  // the recorder keeps its own clock while one read waits: it records the ticks that pass
  // meanwhile. It must not ask through this link.
  void whileWaiting(std::function<void()> hook) { whileWaiting_ = std::move(hook); }
  static constexpr int kWaitSliceMs = 100;

  // The outcome of a command that failed: the one its reply carried, else what REPORT
  // answers right after it (devices that send no outcome with their replies).
  int failureOutcome(int16_t device, const Answer &answer);

private:
  int replyTimeoutMs_;
  const std::atomic<bool> &stop_;
  uint16_t handle_ = 0;
  bool open_ = false;
  int64_t nextAttemptMs_ = 0;
  int backoffMs_ = 0;
  int16_t lastCode_ = 1;
  uint64_t generation_ = 0;
  std::function<void()> whileWaiting_;
};

} // namespace qvl::rec
