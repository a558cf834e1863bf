// The fleet view's connection to the broker (libmosquitto, protocol v5): subscribes to
// what every site's bridge publishes and hands each message to the fleet state; sends a
// command to a site's bridge as an MQTT v5 request and waits for its answer. The
// library's own thread keeps the connection and reconnects with back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "services/web/settings.h"

struct mosquitto;

namespace qvl::web {

class FleetState;

// A bridge's answer to a request: its payload (the device's reply text) and its user
// properties (outcome, text, router, refused).
struct FleetAnswer {
  std::string payload;
  std::map<std::string, std::string> properties;
};

class FleetLink {
public:
  explicit FleetLink(FleetState &state);
  ~FleetLink();
  FleetLink(const FleetLink &) = delete;
  FleetLink &operator=(const FleetLink &) = delete;

  // Starts connecting to the broker; false with the reason when the settings are
  // unusable (a password file others can read, TLS files that do not load).
  bool start(const FleetSettings &settings, std::string &why);
  bool connected();

  // Publishes line to topic as a request (response topic, correlation data, the user
  // property "user", a lifetime of wait) and waits for the answer; nullopt when none
  // came within wait (or the broker is not connected).
  std::optional<FleetAnswer> request(const std::string &topic, const std::string &line, const std::string &user,
                                     std::chrono::milliseconds wait);

  struct Callbacks; // libmosquitto's callbacks (fleet_link.cpp)

private:
  FleetState &state_;
  mosquitto *mosq_ = nullptr;
  std::string replyTopic_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool connected_ = false;
  uint64_t next_ = 0;
  std::map<std::string, std::optional<FleetAnswer>> pending_; // by correlation data
};

} // namespace qvl::web
