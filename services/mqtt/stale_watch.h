// When a published value stops passing for a live one. The watch keeps, for each value
// topic, when the value was last read good (outcome 0 and a value) and what was last
// published of it. A value whose good read is older than its bound is stale: the bridge
// publishes it again marked stale as soon as it passes the bound (on its own clock, not
// only when a later read completes), and again as live with the next good read. The
// bound is the channel's (services/common/staleness.h). Times are wall-clock ms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/mqtt/payload.h"

namespace qvl::mqtt {

class StaleWatch {
public:
  // The value of topic is read from now on, with its bound; what the watch knew of it
  // (its last good read) is kept, so that a device learnt again does not make it live.
  void watch(const std::string &topic, int64_t boundMs, const std::string &unit, uint64_t nowMs);

  // A read of the value. A good read refreshes its time; a read that is not published
  // (busy) is kept to be shown should the value pass its bound before anything else was
  // published. True when the value was shown stale and this read is good: it is to be
  // published now, live again, whatever a change filter says.
  bool read(const std::string &topic, const Sample &sample);

  struct Mark {
    uint64_t goodMs = 0; // 0: never read good
    bool stale = false;
  };
  // The sample is published now; the marks its payload carries.
  Mark published(const std::string &topic, const Sample &sample, uint64_t nowMs);

  struct Due {
    std::string topic;
    Sample sample;
    std::string unit;
    Mark mark;
  };
  // The values that passed their bound since they were last published, each with what to
  // publish again (marked stale): the last good read when a good value was published
  // last, else what was. Each is given once until it is published live.
  std::vector<Due> due(uint64_t nowMs);

  // Milliseconds until the next value passes its bound; none when no value waits to.
  std::optional<uint64_t> untilNext(uint64_t nowMs) const;

  const std::string *unit(const std::string &topic) const;

private:
  struct Value {
    int64_t boundMs = 0;
    std::string unit;
    uint64_t goodMs = 0;      // last good read
    uint64_t watchedMs = 0;   // since when a value never read good is counted
    std::optional<Sample> shown; // last published, else the last read kept
    std::optional<Sample> good;  // the last good read
    bool published = false;
    bool staleShown = false;
  };
  // The wall time at which the value passes its bound.
  static uint64_t passesAt(const Value &v);
  std::map<std::string, Value> values_;
};

} // namespace qvl::mqtt
