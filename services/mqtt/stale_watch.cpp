/*
 * Tracks, for each value topic, its last good read and what was last published of it, so the
 * bridge can republish a value marked stale when it passes its bound and live again on the next
 * good read. watch registers a topic, read feeds each sample, published records what went out and
 * gives its mark, and due with untilNext drive the timer that republishes. All of them share only
 * the per-topic Value in values_. A topic that was never watched is ignored by read, and published
 * marks it from the sample alone.
 */
#include "services/mqtt/stale_watch.h"

#include "services/common/staleness.h"

namespace qvl::mqtt {

namespace {

bool staleAt(uint64_t goodMs, uint64_t nowMs, int64_t boundMs) {
  return services::isStale(static_cast<int64_t>(goodMs), static_cast<int64_t>(nowMs), boundMs);
}

} // namespace

void StaleWatch::watch(const std::string &topic, int64_t boundMs, const std::string &unit, uint64_t nowMs) {
  auto [it, fresh] = values_.try_emplace(topic);
  Value &v = it->second;
  v.boundMs = boundMs;
  v.unit = unit;
  if (fresh)
    v.watchedMs = nowMs;
}

uint64_t StaleWatch::passesAt(const Value &v) {
  // The clock runs from the last good read, or from the watch time when there was none, and the +1
  // makes due fire only once more than the bound has elapsed: good at 1000 with a 5000 bound
  // passes at 6001.
  return (v.goodMs > 0 ? v.goodMs : v.watchedMs) + static_cast<uint64_t>(v.boundMs) + 1;
}

bool StaleWatch::read(const std::string &topic, const Sample &sample) {
  auto it = values_.find(topic);
  if (it == values_.end())
    return false;
  Value &v = it->second;
  if (sample.ok()) {
    v.goodMs = sample.wallMs;
    v.good = sample;
    return v.staleShown;
  }
  // Before the first publish, a failed read is still kept in shown, so due has something to
  // republish for a value that was never published.
  if (!v.published)
    v.shown = sample;
  return false;
}

StaleWatch::Mark StaleWatch::published(const std::string &topic, const Sample &sample, uint64_t nowMs) {
  auto it = values_.find(topic);
  if (it == values_.end())
    return Mark{sample.ok() ? sample.wallMs : 0, !sample.ok()};
  Value &v = it->second;
  v.shown = sample;
  v.published = true;
  Mark mark{v.goodMs, staleAt(v.goodMs, nowMs, v.boundMs)};
  v.staleShown = mark.stale;
  return mark;
}

std::vector<StaleWatch::Due> StaleWatch::due(uint64_t nowMs) {
  std::vector<Due> out;
  for (auto &[topic, v] : values_) {
    if (v.staleShown || !v.shown || nowMs < passesAt(v))
      continue;
    v.staleShown = true;
    v.published = true;
    // When the last published sample was good, the last good read is republished marked stale;
    // otherwise what was shown, for example a kept busy read.
    const Sample &basis = v.shown->ok() && v.good ? *v.good : *v.shown;
    out.push_back(Due{topic, basis, v.unit, Mark{v.goodMs, true}});
  }
  return out;
}

std::optional<uint64_t> StaleWatch::untilNext(uint64_t nowMs) const {
  std::optional<uint64_t> next;
  for (const auto &[topic, v] : values_) {
    if (v.staleShown || !v.shown)
      continue;
    uint64_t at = passesAt(v);
    uint64_t left = at > nowMs ? at - nowMs : 0;
    if (!next || left < *next)
      next = left;
  }
  return next;
}

const std::string *StaleWatch::unit(const std::string &topic) const {
  auto it = values_.find(topic);
  return it == values_.end() ? nullptr : &it->second.unit;
}

} // namespace qvl::mqtt
