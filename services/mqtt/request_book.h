// The command requests between their arrival (on the main thread) and their answer (on
// the thread of the device that runs them), kept in the command gate: a redelivery of a
// request that was answered is answered again from the kept answer; one that arrives
// while its first delivery still runs (or waits behind other commands of its device) is
// held and answered with it. Neither is run twice. Every call may come from any thread.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/mqtt/command_gate.h"
#include "services/mqtt/outbox.h"

namespace qvl::mqtt {

class RequestBook {
public:
  RequestBook(std::set<std::string> allowed, Outbox &outbox) : gate_(std::move(allowed)), outbox_(outbox) {}

  // The allow-list (fixed from the start).
  const CommandGate &gate() const { return gate_; }

  // A request arrived: true when it is to be run now (it is marked running). Else it was
  // a redelivery, answered from the kept answer or held until its first delivery is.
  bool arrive(const Request &request);
  // The request ran (or was refused): its answer is kept, sent, and sent to the
  // redeliveries held for it.
  void answered(const Request &request, const Answer &answer);
  // The request expired before it ran: it may come again as new; its held redeliveries
  // expired with it.
  void expired(const Request &request);

private:
  std::mutex lock_;
  CommandGate gate_;
  Outbox &outbox_;
  std::vector<std::pair<std::string, Request>> held_; // key, redelivery
};

} // namespace qvl::mqtt
