/*
 * Keeps, per channel, the time of its last good read, its bound and the mark its clients were last
 * told. good and setBound feed it and stale answers for one channel. judge and nextTurn let the
 * poller publish each turn once and sleep until the next one is due.
 */
#include "services/web/stale_watch.h"

#include "services/common/staleness.h"

namespace qvl::web {

void StaleWatch::setBound(const std::string &channel, int64_t boundMs) { entries_[channel].boundMs = boundMs; }

void StaleWatch::good(const std::string &channel, int64_t nowMs) {
  // A steady clock may start at 0; a good read is never "never".
  entries_[channel].goodMs = nowMs > 0 ? nowMs : 1;
}

void StaleWatch::forget(const std::string &channel) { entries_.erase(channel); }

bool StaleWatch::stale(const std::string &channel, int64_t nowMs) const {
  auto it = entries_.find(channel);
  // An unknown channel counts as stale, as one never read good does.
  return it == entries_.end() || services::isStale(it->second.goodMs, nowMs, it->second.boundMs);
}

bool StaleWatch::told(const std::string &channel, bool stale) {
  auto it = entries_.find(channel);
  if (it == entries_.end() || it->second.toldStale == stale)
    return false;
  it->second.toldStale = stale;
  return true;
}

std::vector<std::pair<std::string, bool>> StaleWatch::judge(int64_t nowMs) {
  std::vector<std::pair<std::string, bool>> turned;
  for (auto &[channel, e] : entries_) {
    bool now = services::isStale(e.goodMs, nowMs, e.boundMs);
    if (now != e.toldStale) {
      e.toldStale = now;
      turned.emplace_back(channel, now);
    }
  }
  return turned;
}

// Only channels told live that have a good read can turn; each turns one ms past goodMs + boundMs,
// so a good read at 1000 with bound 5000 gives 6001.
std::optional<int64_t> StaleWatch::nextTurn() const {
  std::optional<int64_t> next;
  for (auto &[channel, e] : entries_)
    if (!e.toldStale && e.goodMs > 0 && (!next || e.goodMs + e.boundMs + 1 < *next))
      next = e.goodMs + e.boundMs + 1;
  return next;
}

} // namespace qvl::web
