// The dashboard's stale judgement on its own clock. Each channel the poller keeps has
// the time it was last read good and its bound; a value older than its bound is stale.
// The watch remembers which mark each channel's clients were last told, so the poller
// publishes a value event when a value passes its bound and again when it is live,
// without waiting for a read to complete. Times are ms of a steady clock the caller
// passes in; the channel word is the one clients name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvl::web {

class StaleWatch {
public:
  // The channel's bound (a channel not yet known starts as never read good).
  void setBound(const std::string &channel, int64_t boundMs);
  // A good read of the channel at nowMs.
  void good(const std::string &channel, int64_t nowMs);
  void forget(const std::string &channel);

  bool stale(const std::string &channel, int64_t nowMs) const;
  // Records that the channel's clients are told its mark (with a value event); true
  // when they were told the other mark before.
  bool told(const std::string &channel, bool stale);
  // The channels whose mark at nowMs differs from the one their clients were told,
  // with the mark now; each is recorded as told.
  std::vector<std::pair<std::string, bool>> judge(int64_t nowMs);
  // When the next channel told live turns stale; nullopt when none is.
  std::optional<int64_t> nextTurn() const;

private:
  struct Entry {
    int64_t goodMs = 0; // 0: never read good
    int64_t boundMs = 0;
    bool toldStale = true;
  };
  std::map<std::string, Entry> entries_;
};

} // namespace qvl::web
