// Counters the pollers keep and the Prometheus text exposition of /metrics.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvl::web {

// One gauge line: a channel's value with its labels.
struct Gauge {
  int16_t device = 0;
  std::string channel; // full channel number, or the word asked when it is not known
  std::string name;
  std::string unit;
  double value = 0;
  std::string source; // "live" (the poller's newest read) or "recorded" (the database's newest)
  bool stale = false; // a live value past its stale bound: the last good read's, not exported as a value
};

class Counters {
public:
  void outcome(int16_t device, int code);
  void routerError(int16_t device, int code);
  std::map<std::pair<int16_t, int>, uint64_t> outcomes();
  std::map<std::pair<int16_t, int>, uint64_t> routerErrors();

private:
  std::mutex mutex_;
  std::map<std::pair<int16_t, int>, uint64_t> outcomes_;
  std::map<std::pair<int16_t, int>, uint64_t> routerErrors_;
};

// A label value as the exposition format wants it: backslash, double quote and line
// feed escaped.
std::string escapeLabel(const std::string &value);

// The exposition text: qvl_channel_value gauges (a stale live value is left out, so
// that it never passes for the present one), qvl_channel_stale (1 for a watched channel
// whose value is stale, 0 while live), then the outcome and router error counters, each
// family with its HELP and TYPE lines; databaseUp says whether the recorder's database
// could be read.
std::string exposition(const std::vector<Gauge> &gauges, Counters &counters, size_t streams, bool databaseUp);

} // namespace qvl::web
