/*
 * Keeps the fleet view's picture of every site, as told by broker messages under qvl/<site>/... .
 * take() splits a topic into levels, checks it against the bridge's layout and the bounds, and
 * then updates one site, device, channel or alarm under the mutex. overview() and device() read
 * that picture under the same mutex and build JSON answers, judging staleness and device online
 * state at the moment they are asked. Sites and devices come into being only with a non-empty
 * message and are not removed here; an empty payload clears just the entry its topic names.
 */
#include "services/web/fleet_state.h"

#include <algorithm>
#include <cctype>

namespace qvl::web {
namespace {

using nlohmann::json;

// Splits on every '/' and keeps empty levels: "qvl/a//b" gives qvl, a, "", b, and a trailing slash
// gives a last empty level.
std::vector<std::string> levels(const std::string &topic) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = topic.find('/', start);
    out.push_back(topic.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos)
      return out;
    start = slash + 1;
  }
}

// A device level as the bridge writes it: the number as in QVL.INI.
bool deviceLevel(const std::string &s) {
  // At most five digits, so std::stoi in overview() and device() stays in range; "007" passes and
  // is kept as a device apart from "7".
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Joins the levels from index from onward with '/': for qvl/s/3/value/a/b and from 4 this gives
// "a/b", so a channel or alarm name may itself hold slashes.
std::string rest(const std::vector<std::string> &l, size_t from) {
  std::string out;
  for (size_t i = from; i < l.size(); ++i)
    out += (i == from ? "" : "/") + l[i];
  return out;
}

// Devices in number order, whatever their text.
bool byNumber(const std::string &a, const std::string &b) {
  // Shorter text first, then text order: "9" comes before "10", where plain string order would put
  // it after.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

} // namespace

FleetState::FleetState(std::vector<std::string> sites, int64_t staleAfterMs)
    : only_(sites.begin(), sites.end()), staleAfterMs_(staleAfterMs) {}

bool FleetState::take(const std::string &topic, const std::string &payload, bool retained, int64_t nowMs) {
  auto l = levels(topic);
  // A topic needs at least qvl/<site>/<something>; an empty site level or a payload over 64 KiB is
  // refused before the lock is taken.
  if (l.size() < 3 || l[0] != "qvl" || l[1].empty() || payload.size() > kMaxFleetPayload)
    return false;
  const std::string &siteName = l[1];
  // only_ is const, so it is read before the lock.
  if (!only_.empty() && !only_.count(siteName))
    return false;
  std::lock_guard lock(mutex_);
  auto siteIt = sites_.find(siteName);
  // An unknown site is created only by a non-empty message, so clearing a retained topic of a site
  // never seen adds nothing; once 1000 sites are kept, a new one is refused.
  if (siteIt == sites_.end()) {
    if (payload.empty() || sites_.size() >= kMaxFleetSites)
      return false;
    siteIt = sites_.emplace(siteName, Site{}).first;
  }
  Site &site = siteIt->second;
  // qvl/<site>/status takes "online", "offline" or empty (unknown again); any other text is
  // refused and leaves the status as it was.
  if (l.size() == 3) {
    if (l[2] != "status")
      return false;
    if (payload == "online")
      site.online = true;
    else if (payload == "offline")
      site.online = false;
    else if (payload.empty())
      site.online.reset();
    else
      return false;
    return true;
  }
  if (!deviceLevel(l[2]))
    return false;
  auto devIt = site.devices.find(l[2]);
  // Same rule as for sites: a device is created only by a non-empty message, and at most 1000 per
  // site.
  if (devIt == site.devices.end()) {
    if (payload.empty() || site.devices.size() >= kMaxFleetDevices)
      return false;
    devIt = site.devices.emplace(l[2], Device{}).first;
  }
  Device &dev = devIt->second;
  if (l.size() == 4 && l[3] == "status") {
    if (payload.empty())
      dev.status.reset();
    else
      dev.status = payload.substr(0, 500);
    return true;
  }
  // Values and alarms need a name after the kind: qvl/<site>/<device>/value/<name...> or
  // .../alarm/<name...>.
  if (l.size() < 5 || (l[3] != "value" && l[3] != "alarm"))
    return false;
  std::string name = rest(l, 4);
  if (name.empty())
    return false;
  // An empty payload removes the channel or alarm; the device stays, even with nothing left in it.
  if (payload.empty()) {
    if (l[3] == "value")
      dev.channels.erase(name);
    else
      dev.alarms.erase(name);
    return true;
  }
  // Parsed without exceptions: text that is not JSON gives a discarded value, and that, like an
  // array or a number, is refused.
  json j = json::parse(payload, nullptr, false);
  if (!j.is_object())
    return false;
  if (l[3] == "value") {
    // The bound counts only new names; a channel already kept is always updated.
    if (!dev.channels.count(name) && dev.channels.size() >= kMaxFleetEntries)
      return false;
    Channel &c = dev.channels[name];
    c.payload = std::move(j);
    c.lastMs = nowMs;
    // A retained message may be old: the bridge made it at its time (a live one was made now).
    if (retained && c.payload.contains("time") && c.payload["time"].is_number_integer())
      c.lastMs = std::min(nowMs, c.payload["time"].get<int64_t>());
  } else {
    if (!dev.alarms.count(name) && dev.alarms.size() >= kMaxFleetEntries)
      return false;
    dev.alarms[name] = std::move(j);
  }
  return true;
}

bool FleetState::stale(const Channel &c, int64_t nowMs) const {
  auto it = c.payload.find("stale");
  // A channel its bridge marked "stale": true counts as stale however recent its message.
  if (it != c.payload.end() && it->is_boolean() && it->get<bool>())
    return true;
  // Example: staleAfterMs 60000, now 200000, lastMs 130000 gives an age of 70000, which is stale;
  // an age of exactly 60000 is not.
  return nowMs - c.lastMs > staleAfterMs_;
}

json FleetState::deviceOnline(const Site &s, const Device &d) const {
  if (s.online && !*s.online)
    return false; // its bridge is gone: what it said last of the device no longer holds
  // null means unknown; "offline" and any "error: ..." status both give false.
  if (!d.status)
    return nullptr;
  return *d.status == "online";
}

bool FleetState::siteOnline(const std::string &site) const {
  std::lock_guard lock(mutex_);
  auto it = sites_.find(site);
  // An unknown site, or one without a status message, counts as not online.
  return it != sites_.end() && it->second.online.value_or(false);
}

json FleetState::overview(int64_t nowMs) const {
  std::lock_guard lock(mutex_);
  json sites = json::array();
  for (auto &[name, site] : sites_) {
    std::vector<std::string> order;
    for (auto &[d, dev] : site.devices)
      order.push_back(d);
    // The map keeps devices in text order ("10" before "9"), so they are sorted again here by
    // number.
    std::sort(order.begin(), order.end(), byNumber);
    json devices = json::array();
    for (auto &d : order) {
      const Device &dev = site.devices.at(d);
      // All five counters start at zero, so every device lists each of them.
      json alarms = {{"unacknowledged", 0}, {"acknowledged", 0}, {"returned", 0}, {"shelved", 0}, {"tripped", 0}};
      for (auto &[a, payload] : dev.alarms) {
        auto state = payload.find("alarm");
        if (state != payload.end() && state->is_string()) {
          // An "alarm" state outside the five keys is not counted; an alarm without a string
          // "alarm" field counts only when its "state" is "tripped".
          if (alarms.contains(state->get<std::string>()))
            alarms[state->get<std::string>()] = alarms[state->get<std::string>()].get<int>() + 1;
        } else if (payload.value("state", "") == "tripped") {
          alarms["tripped"] = alarms["tripped"].get<int>() + 1; // a site without the alarm book
        }
      }
      int stale = 0;
      for (auto &[c, ch] : dev.channels)
        stale += this->stale(ch, nowMs) ? 1 : 0;
      // "channels" counts every channel, stale ones included; "stale" counts those stale right
      // now.
      json e = {{"device", std::stoi(d)}, {"online", deviceOnline(site, dev)}, {"channels", dev.channels.size()},
                {"stale", stale}, {"alarms", alarms}};
      // A status of "error: no reply" gives "no reply"; any other status gives null.
      e["error"] = dev.status && dev.status->rfind("error: ", 0) == 0 ? json(dev.status->substr(7)) : json(nullptr);
      devices.push_back(e);
    }
    sites.push_back({{"site", name}, {"online", site.online ? json(*site.online) : json(nullptr)}, {"devices", devices}});
  }
  return {{"time", nowMs}, {"sites", sites}};
}

std::optional<json> FleetState::device(const std::string &siteName, const std::string &deviceName,
                                       int64_t nowMs) const {
  std::lock_guard lock(mutex_);
  auto s = sites_.find(siteName);
  if (s == sites_.end())
    return std::nullopt;
  auto d = s->second.devices.find(deviceName);
  if (d == s->second.devices.end())
    return std::nullopt;
  const Device &dev = d->second;
  json channels = json::array();
  for (auto &[name, ch] : dev.channels) {
    json c = {{"channel", name}};
    // Each listed key is copied when present and null otherwise, so every channel row has the same
    // fields.
    for (const char *key : {"value", "unit", "time", "outcome", "router", "error", "good"})
      c[key] = ch.payload.contains(key) ? ch.payload[key] : json(nullptr);
    c["stale"] = stale(ch, nowMs);
    channels.push_back(c);
  }
  json alarms = json::array();
  for (auto &[name, payload] : dev.alarms) {
    json a = payload;
    // The alarm's name from the topic goes under "topic", replacing any "topic" field the payload
    // had.
    a["topic"] = name;
    alarms.push_back(a);
  }
  json out = {{"site", siteName}, {"device", std::stoi(deviceName)}, {"online", deviceOnline(s->second, dev)},
              {"siteOnline", s->second.online ? json(*s->second.online) : json(nullptr)},
              {"channels", channels}, {"alarms", alarms}};
  out["error"] = dev.status && dev.status->rfind("error: ", 0) == 0 ? json(dev.status->substr(7)) : json(nullptr);
  return out;
}

} // namespace qvl::web
