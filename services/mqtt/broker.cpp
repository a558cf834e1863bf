/*
 * Wraps a libmosquitto MQTT 5 client. start() sets TLS, credentials, a retained will and a
 * day-long session, then starts the library's network thread. That thread runs the
 * BrokerCallbacks, which pass results to the main thread under lock_: connected_, a
 * freshConnection_ flag raised once the subscriptions are acknowledged, and a queue of Requests.
 * Each callback writes the eventfd so a waiting main loop wakes. The main thread collects with
 * takeConnected and takeRequests and replies with respond, which copies the correlation data and
 * sets content type and user properties.
 */
#include "services/mqtt/broker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace qvl::mqtt {

struct BrokerCallbacks {
  // A refused connection changes nothing; the library's thread tries again after its reconnect
  // delay.
  static void connect(mosquitto *mosq, void *obj, int rc, int, const mosquitto_property *) {
    auto *self = static_cast<Broker *>(obj);
    if (rc != 0)
      return;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->connected_ = true;
    }
    // The site is announced once the command subscription is in place (subscribed below),
    // so a requester that sees it online can send.
    // One SUBSCRIBE for every request topic, so that one acknowledgement says all are in place.
    std::vector<char *> topics;
    for (std::string &topic : self->subscriptions_)
      topics.push_back(topic.data());
    // With no topics, or a failed SUBSCRIBE call, subscribed is called directly so the fresh
    // connection is still reported and the site's status republished. The topics are subscribed at
    // QoS 1.
    if (topics.empty() ||
        mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(topics.size()), topics.data(), 1, 0, nullptr) !=
            MOSQ_ERR_SUCCESS)
      subscribed(mosq, obj, 0, 0, nullptr, nullptr);
  }

  // Any SUBACK raises the flag; the message id and granted QoS are ignored, since one SUBSCRIBE is
  // sent per connection.
  static void subscribed(mosquitto *, void *obj, int, int, const int *, const mosquitto_property *) {
    auto *self = static_cast<Broker *>(obj);
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->freshConnection_ = true;
    }
    self->wake();
  }

  static void disconnect(mosquitto *, void *obj, int, const mosquitto_property *) {
    auto *self = static_cast<Broker *>(obj);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->connected_ = false;
  }

  // Runs on the library's thread. Everything is copied into the Request, so nothing points into
  // the library's message or properties after the callback.
  static void message(mosquitto *, void *obj, const mosquitto_message *msg, const mosquitto_property *props) {
    auto *self = static_cast<Broker *>(obj);
    Request request;
    request.receivedMs = monotonicMs();
    request.topic = msg->topic ? msg->topic : "";
    if (msg->payload && msg->payloadlen > 0)
      request.payload.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    char *topic = nullptr;
    // The library hands back a malloc'd copy, released with free.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) && topic) {
      request.responseTopic = topic;
      std::free(topic);
    }
    void *data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) && data) {
      // Correlation data is binary and may hold zero bytes, so it is copied by length.
      request.correlation.assign(static_cast<const char *>(data), length);
      std::free(data);
    }
    // The first user property named "user": who the requester says it is.
    const mosquitto_property *property = props;
    // The first call searches from the start of the list. Each later call starts at the previous
    // match and skips it, so the loop walks the user properties in order and stops at the first
    // named "user".
    for (bool first = true;; first = false) {
      char *name = nullptr, *value = nullptr;
      property = mosquitto_property_read_string_pair(first ? props : property, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                     !first);
      if (!property)
        break;
      bool isUser = name && std::strcmp(name, "user") == 0;
      if (isUser && value)
        request.user = value;
      std::free(name);
      std::free(value);
      if (isUser)
        break;
    }
    // Without the property, expiryS stays empty and the request never expires.
    uint32_t expiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
      request.expiryS = expiry;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->requests_.push_back(std::move(request));
    }
    self->wake();
  }
};

// Forcing the loop to stop ends the library's thread before the handle is destroyed.
Broker::~Broker() {
  if (mosq_) {
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
}

bool Broker::start(const BrokerOptions &o, std::string &why) {
  // A function-local static: the library is initialised once per process, and a failure is
  // remembered for later calls.
  static const bool initialised = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
  if (!initialised) {
    why = "the MQTT library could not start";
    return false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  subscriptions_ = o.subscriptions;
  statusTopic_ = o.willTopic;
  // clean_session is false so the broker keeps the session; this is passed to every callback as
  // obj.
  mosq_ = mosquitto_new(o.clientId.c_str(), false, this);
  if (!mosq_ || wakeFd_ < 0) {
    why = "out of memory";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Answers and values are small messages: no waiting to fill a packet.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(mosq_, &BrokerCallbacks::connect);
  mosquitto_subscribe_v5_callback_set(mosq_, &BrokerCallbacks::subscribed);
  mosquitto_disconnect_v5_callback_set(mosq_, &BrokerCallbacks::disconnect);
  mosquitto_message_v5_callback_set(mosq_, &BrokerCallbacks::message);
  // Reconnect delays run from 1 s to 30 s, growing exponentially.
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  // The broker publishes the retained will at QoS 1 when the connection drops without a
  // DISCONNECT.
  if (!o.willTopic.empty() &&
      mosquitto_will_set_v5(mosq_, o.willTopic.c_str(), static_cast<int>(o.willPayload.size()), o.willPayload.data(), 1,
                            true, nullptr) != MOSQ_ERR_SUCCESS) {
    why = "the will message was refused";
    return false;
  }
  if (!o.caFile.empty()) {
    int rc = mosquitto_tls_set(mosq_, o.caFile.c_str(), nullptr, o.certFile.empty() ? nullptr : o.certFile.c_str(),
                               o.keyFile.empty() ? nullptr : o.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      why = std::string("TLS settings refused: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  if (!o.username.empty() &&
      mosquitto_username_pw_set(mosq_, o.username.c_str(), o.password.empty() ? nullptr : o.password.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    why = "the user name was refused";
    return false;
  }
  // The session outlives a disconnection for a day, so that commands published while
  // the bridge was away still reach it.
  mosquitto_property *props = nullptr;
  // 86400 s is one day.
  mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 86400);
  int rc = mosquitto_connect_bind_v5(mosq_, o.host.c_str(), o.port, o.keepaliveS, nullptr, props);
  mosquitto_property_free_all(&props);
  // Only invalid arguments fail start; an unreachable broker is left to the loop thread's
  // reconnects.
  if (rc == MOSQ_ERR_INVAL) {
    why = "the broker address is not usable";
    return false;
  }
  // A broker that is not up yet is reached later: the library's thread keeps trying.
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    why = "the MQTT thread could not start";
    return false;
  }
  return true;
}

void Broker::stop(const std::string &offlinePayload) {
  if (!mosq_)
    return;
  // The retained offline payload replaces the status only when there is a connection to send it
  // on.
  if (!statusTopic_.empty() && connected())
    publish(statusTopic_, offlinePayload, 1, true);
  mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  // Not forced: the thread is left to finish the disconnect before it ends.
  mosquitto_loop_stop(mosq_, false);
}

void Broker::wake() {
  uint64_t one = 1;
  // Adds 1 to the eventfd counter; several wakes before a drain are read as one.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Broker::drainWake() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

bool Broker::connected() {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}

bool Broker::takeConnected() {
  std::lock_guard<std::mutex> guard(lock_);
  // Reading clears the flag, so each acknowledged connection is reported once.
  bool fresh = freshConnection_;
  freshConnection_ = false;
  return fresh;
}

std::deque<Request> Broker::takeRequests() {
  std::lock_guard<std::mutex> guard(lock_);
  std::deque<Request> out;
  // The swap empties the queue under the lock without copying requests.
  out.swap(requests_);
  return out;
}

bool Broker::publish(const std::string &topic, const std::string &payload, int qos, bool retain) {
  if (!mosq_)
    return false;
  return mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                              retain, nullptr) == MOSQ_ERR_SUCCESS;
}

// Answers are sent at QoS 1 and never retained.
bool Broker::respond(const Request &request, const Answer &answer, const std::string &outcomeText) {
  mosquitto_property *props = nullptr;
  if (!request.correlation.empty())
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, request.correlation.data(),
                                  static_cast<uint16_t>(request.correlation.size()));
  // Content type is JSON when the answer carries its own properties, else plain text.
  mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE,
                                answer.properties.empty() ? "text/plain" : "application/json");
  for (const auto &[name, value] : answer.properties)
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, name.c_str(), value.c_str());
  // The refused, router, outcome and text properties are added only when the answer has no
  // properties of its own. Router 0 and a negative outcome count as absent.
  if (answer.properties.empty()) {
    if (!answer.refusal.empty())
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "refused", answer.refusal.c_str());
    if (answer.router != 0)
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "router",
                                         std::to_string(answer.router).c_str());
    if (answer.outcome >= 0)
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "outcome",
                                         std::to_string(answer.outcome).c_str());
    if (!outcomeText.empty())
      mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "text", outcomeText.c_str());
  }
  int rc = mosquitto_publish_v5(mosq_, nullptr, request.responseTopic.c_str(), static_cast<int>(answer.text.size()),
                                answer.text.data(), 1, false, props);
  mosquitto_property_free_all(&props);
  return rc == MOSQ_ERR_SUCCESS;
}

} // namespace qvl::mqtt
