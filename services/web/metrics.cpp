#include "services/web/metrics.h"

#include <cmath>
#include <cstdio>

namespace qvl::web {

void Counters::outcome(int16_t device, int code) {
  std::lock_guard lock(mutex_);
  ++outcomes_[{device, code}];
}

void Counters::routerError(int16_t device, int code) {
  std::lock_guard lock(mutex_);
  ++routerErrors_[{device, code}];
}

std::map<std::pair<int16_t, int>, uint64_t> Counters::outcomes() {
  std::lock_guard lock(mutex_);
  return outcomes_;
}

std::map<std::pair<int16_t, int>, uint64_t> Counters::routerErrors() {
  std::lock_guard lock(mutex_);
  return routerErrors_;
}

std::string escapeLabel(const std::string &value) {
  std::string out;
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

std::string number(double v) {
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v > 0 ? "+Inf" : "-Inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

} // namespace

std::string exposition(const std::vector<Gauge> &gauges, Counters &counters, size_t streams) {
  std::string out;
  out += "# HELP qvl_channel_value Latest value of a watched or recorded channel.\n";
  out += "# TYPE qvl_channel_value gauge\n";
  for (auto &g : gauges)
    out += "qvl_channel_value{device=\"" + std::to_string(g.device) + "\",channel=\"" + escapeLabel(g.channel) +
           "\",name=\"" + escapeLabel(g.name) + "\",unit=\"" + escapeLabel(g.unit) + "\"} " + number(g.value) + "\n";
  out += "# HELP qvl_outcomes_total Commands sent by the dashboard, by device and outcome code.\n";
  out += "# TYPE qvl_outcomes_total counter\n";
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
  return out;
}

} // namespace qvl::web
