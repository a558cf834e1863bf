// The bridge's connection to the MQTT broker (libmosquitto, protocol v5). The library's
// own thread keeps the connection, reconnects with back-off and hands over the command
// requests that arrive; everything else runs on the bridge's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/mqtt/command_gate.h"

struct mosquitto;

namespace qvl::mqtt {

struct BrokerOptions {
  std::string host;
  int port = 1883;
  std::string clientId;
  int keepaliveS = 10;
  std::string caFile, certFile, keyFile;
  std::string username, password;
  std::string willTopic, willPayload; // retained, sent by the broker when we vanish
  std::vector<std::string> subscriptions; // the request topics, QoS 1
};

// A command request as it arrived.
struct Request {
  std::string topic, payload, responseTopic, correlation;
  std::string user;                // the user property "user" (the first), when given
  std::optional<uint32_t> expiryS; // what was left of the message's lifetime
  uint32_t receivedMs = 0;         // monotonic
};

class Broker {
public:
  Broker() = default;
  ~Broker();
  Broker(const Broker &) = delete;
  Broker &operator=(const Broker &) = delete;

  // Sets up the session (persistent, so that commands queued for the bridge survive its
  // reconnects) and starts connecting; false with a reason when the settings are unusable.
  bool start(const BrokerOptions &options, std::string &why);
  // Publishes offline, disconnects and stops the library's thread.
  void stop(const std::string &offlinePayload);

  // Descriptor that becomes readable when a request arrived or the connection came up.
  int wakeFd() const { return wakeFd_; }
  void drainWake();

  bool connected();
  // True once after every (re)connection: the retained state is to be published again.
  bool takeConnected();
  std::deque<Request> takeRequests();

  // Queues a message; false when the broker is not connected (the caller keeps it).
  bool publish(const std::string &topic, const std::string &payload, int qos, bool retain);
  // Answers a request on its response topic with its correlation data: a command's
  // answer with its outcome's text, an alarm action's with the properties it carries.
  // False when not connected.
  bool respond(const Request &request, const Answer &answer, const std::string &outcomeText);

private:
  void wake();
  mosquitto *mosq_ = nullptr;
  int wakeFd_ = -1;
  std::mutex lock_;
  bool connected_ = false;
  bool freshConnection_ = false;
  std::deque<Request> requests_;
  std::vector<std::string> subscriptions_;
  std::string statusTopic_;
  friend struct BrokerCallbacks;
};

} // namespace qvl::mqtt
