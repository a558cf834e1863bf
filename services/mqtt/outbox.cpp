/*
 * Serializes every publish the bridge makes under one mutex, so device threads and the main thread
 * share the broker connection, the retained map, the stale watch and the list of unanswered
 * requests. Each retained publish also stores its payload in retained_, and republish replays
 * those payloads after a reconnect, together with answers the broker refused earlier. Value
 * publishes go through publishValueLocked, which publishValue and publishStale both call with the
 * lock already held. The counters are atomics, and count bumps them without taking the lock.
 */
#include "services/mqtt/outbox.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "qvl/qvlroute.h"
#include "services/mqtt/wall_clock.h"

namespace qvl::mqtt {

std::string outcomeText(int32_t outcome) {
  // Only outcomes from 1 to INT16_MAX get registry text; 0, negatives such as -1 (unknown) and
  // values too large for int16_t give an empty string, which valuePayload takes as no error field.
  return outcome > 0 && outcome <= INT16_MAX ? QVLOutcomeText(static_cast<int16_t>(outcome)) : "";
}

void Outbox::publishRetained(const std::string &topic, const std::string &payload, int qos) {
  std::lock_guard<std::mutex> guard(lock_);
  retained_[topic] = payload;
  broker_.publish(topic, payload, qos, true);
}

void Outbox::setStatus(const std::string &topic, const std::string &status) {
  std::lock_guard<std::mutex> guard(lock_);
  auto known = retained_.find(topic);
  // A status equal to the payload last retained for its topic is not sent again, so repeated
  // identical calls cost nothing; the first status for a topic always goes out.
  if (known != retained_.end() && known->second == status)
    return;
  retained_[topic] = status;
  broker_.publish(topic, status, 1, true);
}

void Outbox::watch(const std::string &topic, int64_t boundMs, const std::string &unit, uint64_t wallMs) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stale_.watch(topic, boundMs, unit, wallMs);
  }
  // The wake write is made after the lock is dropped, so the woken thread can take the lock at
  // once; a failed write is ignored.
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

bool Outbox::read(const std::string &topic, const Sample &sample) {
  std::lock_guard<std::mutex> guard(lock_);
  return stale_.read(topic, sample);
}

void Outbox::publishValueLocked(const std::string &topic, const Sample &sample, const std::string &unit,
                                StaleWatch::Mark mark) {
  // The error text is empty for a good sample, the router code's text when the router failed, and
  // otherwise the device outcome's text; e.g. router 0 with outcome 5 gives outcomeText(5).
  std::string error = sample.ok()           ? ""
                      : sample.router != 0 ? std::string(QVLRouteText(sample.router))
                                           : outcomeText(sample.outcome);
  counts_[static_cast<int>(Count::kValues)]++;
  std::string payload = valuePayload(sample, unit, error, mark.goodMs, mark.stale);
  // Values are recorded like other retained messages, so a reconnect replays the last value with
  // the stale mark it had.
  retained_[topic] = payload;
  broker_.publish(topic, payload, valuesQos_, true);
}

void Outbox::publishValue(const std::string &topic, const Sample &sample, const std::string &unit) {
  std::lock_guard<std::mutex> guard(lock_);
  // stale_.published supplies the marks (goodMs, stale) for this publish at the current wall time.
  publishValueLocked(topic, sample, unit, stale_.published(topic, sample, wallClockMs()));
}

uint32_t Outbox::publishStale(uint32_t mostMs) {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t wall = wallClockMs();
  // Each value whose bound has passed is published again with its due mark, all within one hold of
  // the lock.
  for (const StaleWatch::Due &due : stale_.due(wall))
    publishValueLocked(due.topic, due.sample, due.unit, due.mark);
  std::optional<uint64_t> next = stale_.untilNext(wall);
  // Returns the wait until the next bound, capped at mostMs, or mostMs when nothing is due later;
  // e.g. next 1200 and mostMs 1000 give 1000, while next 300 gives 300. The min is taken before
  // the cast, so a large wait cannot wrap.
  return next ? static_cast<uint32_t>(std::min<uint64_t>(*next, mostMs)) : mostMs;
}

void Outbox::respond(const Request &request, const Answer &answer) {
  std::lock_guard<std::mutex> guard(lock_);
  // An answer the broker refuses is kept in unanswered_ for republish to retry.
  if (!broker_.respond(request, answer, outcomeText(answer.outcome)))
    unanswered_.emplace_back(request, answer);
}

void Outbox::republish(const std::string &siteStatusTopic) {
  std::lock_guard<std::mutex> guard(lock_);
  // The site status goes first, then every retained message at QoS 1, whatever QoS it was first
  // sent with.
  broker_.publish(siteStatusTopic, "online", 1, true);
  for (const auto &[topic, payload] : retained_)
    broker_.publish(topic, payload, 1, true);
  // unanswered_ is swapped into a local list first, so answers refused again are put back into an
  // empty list rather than appended to the one being walked.
  std::vector<std::pair<Request, Answer>> waiting;
  waiting.swap(unanswered_);
  for (auto &[request, answer] : waiting)
    if (!broker_.respond(request, answer, outcomeText(answer.outcome)))
      unanswered_.emplace_back(std::move(request), std::move(answer));
}

void Outbox::count(Count what) { counts_[static_cast<int>(what)]++; }

BridgeStats Outbox::stats() const {
  // Each counter is loaded separately, so the snapshot may mix counts taken before and after a
  // concurrent increment.
  auto at = [&](Count c) { return counts_[static_cast<int>(c)].load(); };
  return BridgeStats{at(Count::kValues),  at(Count::kAlarms),  at(Count::kCommands),
                     at(Count::kRefused), at(Count::kExpired), at(Count::kRepeated)};
}

} // namespace qvl::mqtt
