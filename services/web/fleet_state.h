// What the broker tells of every site's bridge (docs/mqtt.md), kept per site and device:
// whether the site and each device are online, each channel's newest value with its
// stale mark, and each alarm with its state. Fed with the messages of qvl/+/status,
// qvl/+/+/status, qvl/+/+/value/# and qvl/+/+/alarm/#; asked by the fleet API.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvl::web {

// Bounds on what one broker can make us keep; messages beyond them are dropped.
inline constexpr size_t kMaxFleetSites = 1000;
inline constexpr size_t kMaxFleetDevices = 1000;   // per site
inline constexpr size_t kMaxFleetEntries = 10000;  // channels or alarms per device
inline constexpr size_t kMaxFleetPayload = 64 * 1024;

class FleetState {
public:
  // sites: only these (empty: every site); staleAfterMs: a channel without a message
  // for this long is stale, whatever its last message said.
  FleetState(std::vector<std::string> sites, int64_t staleAfterMs);

  // One message. retained: delivered from the broker's store, so its age is the
  // payload's time rather than now. An empty payload removes what the topic held. false
  // when the topic is not one of the bridge's (or beyond the bounds): nothing changes.
  bool take(const std::string &topic, const std::string &payload, bool retained, int64_t nowMs);

  // {"sites":[{"site","online","devices":[{"device","online","error","channels","stale",
  //  "alarms":{"unacknowledged","acknowledged","returned","shelved","tripped"}}]}]}
  nlohmann::json overview(int64_t nowMs) const;
  // {"site","device","online","error","channels":[{"channel","value","unit","time","outcome",
  //  "error","good","stale"}],"alarms":[the alarm's JSON as published, with "alarm" named]};
  // nullopt when the broker never told of the device.
  std::optional<nlohmann::json> device(const std::string &site, const std::string &device, int64_t nowMs) const;
  // The site is known and said online.
  bool siteOnline(const std::string &site) const;

private:
  struct Channel {
    nlohmann::json payload;
    int64_t lastMs = 0; // when its newest message was made
  };
  struct Device {
    std::optional<std::string> status; // online, offline, error: ...
    std::map<std::string, Channel> channels;
    std::map<std::string, nlohmann::json> alarms;
  };
  struct Site {
    std::optional<bool> online;
    std::map<std::string, Device> devices; // by the device's number as written
  };
  bool stale(const Channel &c, int64_t nowMs) const;
  nlohmann::json deviceOnline(const Site &s, const Device &d) const;

  const std::set<std::string> only_;
  const int64_t staleAfterMs_;
  mutable std::mutex mutex_;
  std::map<std::string, Site> sites_;
};

} // namespace qvl::web
