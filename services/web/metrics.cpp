/*
 * Keeps per-device command counts under one mutex and renders the /metrics page in the Prometheus
 * text exposition format. The pollers increment Counters as replies arrive. exposition takes a
 * copy of each map, so counting can go on while the text is built. It writes six metric families
 * in a fixed order, each with its HELP and TYPE lines. Gauges are deduplicated by device, channel
 * and source, and every free-text label value passes through escapeLabel.
 */
#include "services/web/metrics.h"

#include <cmath>
#include <charconv>
#include <set>
#include <tuple>

namespace qvl::web {

void Counters::outcome(int16_t device, int code) {
  std::lock_guard lock(mutex_);
  // operator[] value-initializes a missing key's count to 0, so the first call for a given
  // (device, code) pair leaves it at 1.
  ++outcomes_[{device, code}];
}

void Counters::routerError(int16_t device, int code) {
  std::lock_guard lock(mutex_);
  ++routerErrors_[{device, code}];
}

std::map<std::pair<int16_t, int>, uint64_t> Counters::outcomes() {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller iterates without holding mutex_ and without
  // racing later increments.
  return outcomes_;
}

std::map<std::pair<int16_t, int>, uint64_t> Counters::routerErrors() {
  std::lock_guard lock(mutex_);
  return routerErrors_;
}

std::string escapeLabel(const std::string &value) {
  std::string out;
  // Escapes only backslash, double quote and line feed. A carriage return or any other control
  // byte passes through unchanged. For example, the value a"b comes out as a\"b.
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

namespace {

// NaN and both infinities get the exposition format's own spellings. Any other value uses
// to_chars's shortest round-trip form, so 0.5 becomes "0.5".
std::string number(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v > 0 ? "+Inf" : "-Inf";
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // Should to_chars report an error, the line still carries a value the format accepts, NaN,
  // rather than a truncated number.
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

} // namespace

std::string exposition(const std::vector<Gauge> &gauges, Counters &counters, size_t streams, bool databaseUp) {
  std::string out;
  out += "# HELP qvl_channel_value Latest value of a watched or recorded channel.\n";
  out += "# TYPE qvl_channel_value gauge\n";
  // One series per label set: a channel watched under its name and its number is one.
  std::set<std::tuple<int16_t, std::string, std::string>> seen;
  // Holds pointers into gauges, which stay valid for this call. The first gauge of each label set
  // wins and later duplicates are ignored.
  std::vector<const Gauge *> series;
  for (auto &g : gauges)
    if (seen.insert({g.device, g.channel, g.source}).second)
      series.push_back(&g);
  auto labels = [](const Gauge &g) {
    return "device=\"" + std::to_string(g.device) + "\",channel=\"" + escapeLabel(g.channel) + "\",name=\"" +
           escapeLabel(g.name) + "\",unit=\"" + escapeLabel(g.unit) + "\"";
  };
  // A stale value is omitted entirely rather than written with its last good reading. Its
  // staleness shows only in the next family.
  for (const Gauge *g : series)
    if (!g->stale)
      out += "qvl_channel_value{" + labels(*g) + ",source=\"" + escapeLabel(g->source) + "\"} " + number(g->value) + "\n";
  out += "# HELP qvl_channel_stale Whether a watched channel's value is stale (1): not read good within its bound.\n";
  out += "# TYPE qvl_channel_stale gauge\n";
  // Only live series get a stale line, so a recorded series has a value but no qvl_channel_stale.
  // source is left out of these labels.
  for (const Gauge *g : series)
    if (g->source == "live")
      out += "qvl_channel_stale{" + labels(*g) + "} " + (g->stale ? "1" : "0") + "\n";
  out += "# HELP qvl_outcomes_total Commands sent by the dashboard, by device and outcome code.\n";
  out += "# TYPE qvl_outcomes_total counter\n";
  // Iteration follows map order, so the lines come sorted by device and then by code.
  for (auto &[key, n] : counters.outcomes())
    out += "qvl_outcomes_total{device=\"" + std::to_string(key.first) + "\",code=\"" + std::to_string(key.second) +
           "\"} " + std::to_string(n) + "\n";
  out += "# HELP qvl_router_errors_total Commands that failed in the router, by device and router code.\n";
  out += "# TYPE qvl_router_errors_total counter\n";
  for (auto &[key, n] : counters.routerErrors())
    out += "qvl_router_errors_total{device=\"" + std::to_string(key.first) + "\",code=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  out += "# HELP qvl_event_streams Open event streams.\n";
  out += "# TYPE qvl_event_streams gauge\n";
  out += "qvl_event_streams " + std::to_string(streams) + "\n";
  out += "# HELP qvl_recorder_database_up Whether the recorder's database could be read.\n";
  out += "# TYPE qvl_recorder_database_up gauge\n";
  out += std::string("qvl_recorder_database_up ") + (databaseUp ? "1" : "0") + "\n";
  return out;
}

} // namespace qvl::web
