// What the bridge sends to the broker, from every device's thread and the main thread:
// retained messages (kept to be published again after the broker reconnected), values
// with their stale marks (the stale watch is shared, so the main thread tells stale
// values on its clock whatever a device waits for), answers to requests (kept while the
// broker cannot take them) and the counts the status line shows. Every call may come
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "services/mqtt/broker.h"
#include "services/mqtt/payload.h"
#include "services/mqtt/stale_watch.h"

namespace qvl::mqtt {

struct BridgeStats {
  uint64_t values = 0;   // value messages published
  uint64_t alarms = 0;   // alarm messages published
  uint64_t commands = 0; // requests run on a device
  uint64_t refused = 0;  // requests refused (not allowed, unknown device, bad line)
  uint64_t expired = 0;  // requests whose message expired before they could run
  uint64_t repeated = 0; // redeliveries answered from the kept answers
};

enum class Count { kValues, kAlarms, kCommands, kRefused, kExpired, kRepeated };

class Outbox {
public:
  // wakeFd: written to when a value starts being watched, so that the thread that tells
  // stale values looks at its next bound again (-1: none).
  Outbox(Broker &broker, int wakeFd) : broker_(broker), wakeFd_(wakeFd) {}

  // Value messages go with this QoS (0 or 1; 0 until set).
  void setValuesQos(int qos) { valuesQos_ = qos; }

  void publishRetained(const std::string &topic, const std::string &payload, int qos);
  // Publishes a retained status only when it differs from the one published last.
  void setStatus(const std::string &topic, const std::string &status);

  // The stale watch, under the outbox's lock (StaleWatch's calls).
  void watch(const std::string &topic, int64_t boundMs, const std::string &unit, uint64_t wallMs);
  // A read of a watched value: true when it is to be published now whatever the change
  // filter says (it was shown stale and reads good again).
  bool read(const std::string &topic, const Sample &sample);
  // Publishes the sample as the topic's value, with its stale marks.
  void publishValue(const std::string &topic, const Sample &sample, const std::string &unit);
  // Publishes again, marked stale, the values that passed their bound; the milliseconds
  // until the next one will (at most mostMs).
  uint32_t publishStale(uint32_t mostMs);

  // Answers a request, or keeps the answer until the broker is connected again.
  void respond(const Request &request, const Answer &answer);
  // After the broker (re)connected: the site's status, every retained message, and the
  // answers kept.
  void republish(const std::string &siteStatusTopic);

  void count(Count what);
  BridgeStats stats() const;

private:
  void publishValueLocked(const std::string &topic, const Sample &sample, const std::string &unit,
                          StaleWatch::Mark mark);

  Broker &broker_;
  int wakeFd_;
  int valuesQos_ = 0;
  std::mutex lock_;
  StaleWatch stale_;
  std::map<std::string, std::string> retained_;             // topic → last payload
  std::vector<std::pair<Request, Answer>> unanswered_;      // answers the broker could not take yet
  std::atomic<uint64_t> counts_[6] = {};
};

// The registry's text of a failed outcome; empty for success and unknown outcomes.
std::string outcomeText(int32_t outcome);

} // namespace qvl::mqtt
