/*
 * Connects to an MQTT v5 broker on libmosquitto's own thread. The callbacks track the connection,
 * pass every status, value and alarm message to FleetState, and deliver answers that arrive on
 * this client's reply topic. request publishes a line with a response topic and correlation data,
 * then waits on a condition variable until the message callback fills the matching pending_ slot
 * or the wait runs out. mutex_ guards connected_, pending_ and next_ between the callers' threads
 * and the library thread; start must succeed before request can reach the broker.
 */
#include "services/web/fleet_link.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>
#include <algorithm>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include "services/web/fleet_state.h"
#include "services/web/http_server.h"

namespace qvl::web {
namespace {

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char *const kTopics[] = {"qvl/+/status", "qvl/+/+/status", "qvl/+/+/value/#", "qvl/+/+/alarm/#"};

} // namespace

struct FleetLink::Callbacks {
  static void connect(mosquitto *mosq, void *obj, int rc, int, const mosquitto_property *) {
    auto *self = static_cast<FleetLink *>(obj);
    // A refused connection leaves connected_ unchanged.
    if (rc != 0)
      return;
    {
      std::lock_guard lock(self->mutex_);
      self->connected_ = true;
    }
    // The reply topic first, so that no answer to a request sent now is missed.
    mosquitto_subscribe_v5(mosq, nullptr, self->replyTopic_.c_str(), 1, 0, nullptr);
    std::vector<char *> topics;
    for (const char *t : kTopics)
      topics.push_back(const_cast<char *>(t));
    // Subscriptions are made again on each connect, at QoS 1: the client starts with a clean
    // session, so the broker keeps none.
    mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(topics.size()), topics.data(), 1, 0, nullptr);
  }
  static void disconnect(mosquitto *, void *obj, int, const mosquitto_property *) {
    auto *self = static_cast<FleetLink *>(obj);
    std::lock_guard lock(self->mutex_);
    self->connected_ = false;
  }
  static void message(mosquitto *, void *obj, const mosquitto_message *msg, const mosquitto_property *props) {
    auto *self = static_cast<FleetLink *>(obj);
    std::string topic = msg->topic ? msg->topic : "";
    std::string payload(static_cast<const char *>(msg->payload ? msg->payload : ""), msg->payloadlen);
    // Every topic but the reply topic is site state, passed on with its retain flag.
    if (topic != self->replyTopic_) {
      self->state_.take(topic, payload, msg->retain, wallMs());
      return;
    }
    void *data = nullptr;
    uint16_t length = 0;
    std::string correlation;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) && data) {
      correlation.assign(static_cast<const char *>(data), length);
      std::free(data);
    }
    FleetAnswer answer;
    answer.payload = payload;
    const mosquitto_property *property = props;
    // The first read starts at the head of the list; later reads skip the property just found, so
    // the next user property is returned.
    for (bool first = true;; first = false) {
      char *name = nullptr, *value = nullptr;
      property = mosquitto_property_read_string_pair(first ? props : property, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                     !first);
      if (!property)
        break;
      if (name && value)
        answer.properties.emplace(name, value); // the first of each name
      std::free(name);
      std::free(value);
    }
    std::lock_guard lock(self->mutex_);
    auto it = self->pending_.find(correlation);
    // A missing correlation or an already filled slot drops the answer, so a late or repeated
    // answer changes nothing.
    if (it == self->pending_.end() || it->second)
      return; // an answer nobody waits for (any more)
    it->second = std::move(answer);
    self->answered_.notify_all();
  }
};

FleetLink::FleetLink(FleetState &state) : state_(state) {}

FleetLink::~FleetLink() {
  if (mosq_) {
    mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    // The thread is stopped before destroy, so no callback runs on the freed client or on this
    // object.
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
}

bool FleetLink::start(const FleetSettings &o, std::string &why) {
  // The library is set up once per process, by whichever FleetLink starts first.
  static const bool initialised = mosquitto_lib_init() == MOSQ_ERR_SUCCESS;
  if (!initialised) {
    why = "the MQTT library did not start";
    return false;
  }
  std::random_device random;
  // The process id plus a random number makes it unlikely that two servers on one broker share a
  // client id or a reply topic.
  std::string clientId = "qvlweb-fleet-" + std::to_string(getpid()) + "-" + std::to_string(random() % 1000000);
  replyTopic_ = "qvl-client/" + clientId + "/reply";
  mosq_ = mosquitto_new(clientId.c_str(), true, this);
  if (!mosq_) {
    why = "cannot make an MQTT client";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(mosq_, &Callbacks::connect);
  mosquitto_disconnect_v5_callback_set(mosq_, &Callbacks::disconnect);
  mosquitto_message_v5_callback_set(mosq_, &Callbacks::message);
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  if (!o.caFile.empty()) {
    int rc = mosquitto_tls_set(mosq_, o.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      why = std::string("the broker's CA file is refused: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  std::string password;
  if (!o.passwordFile.empty()) {
    std::string text;
    if (!readPrivateFile(o.passwordFile, text, why)) {
      why = "the fleet's password file: " + why;
      return false;
    }
    // Only the file's first line, without its line end, is the password.
    password = text.substr(0, text.find_first_of("\r\n"));
  }
  if (!o.username.empty() &&
      mosquitto_username_pw_set(mosq_, o.username.c_str(), password.empty() ? nullptr : password.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    why = "the broker's user name is refused";
    return false;
  }
  // A broker that is not there yet is tried again by the library's thread.
  int rc = mosquitto_connect_bind_v5(mosq_, o.host.c_str(), o.port, 10, nullptr, nullptr);
  // Only an invalid address fails start here; other connect errors are left to the loop thread.
  if (rc == MOSQ_ERR_INVAL) {
    why = "the broker's address is not valid: " + o.host;
    return false;
  }
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    why = "the MQTT thread did not start";
    return false;
  }
  return true;
}

bool FleetLink::connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::optional<FleetAnswer> FleetLink::request(const std::string &topic, const std::string &line,
                                              const std::string &user, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // With no broker connection the call fails at once, with no answer.
  if (!connected_)
    return std::nullopt;
  std::string correlation = "fleet-" + std::to_string(++next_);
  // The slot is made before publishing, so an answer that arrives before the wait below still
  // finds it.
  pending_.emplace(correlation, std::nullopt);
  // Unlocked during the publish, so the library thread's callbacks are not blocked by it.
  lock.unlock();
  mosquitto_property *props = nullptr;
  mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, replyTopic_.c_str());
  mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                static_cast<uint16_t>(correlation.size()));
  mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "user", user.c_str());
  // Not run once we gave up on it.
  mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                               static_cast<uint32_t>(std::max<int64_t>(1, wait.count() / 1000)));
  int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(line.size()), line.data(), 1, false,
                                props);
  mosquitto_property_free_all(&props);
  lock.lock();
  // A failed publish skips the wait, and the still empty slot is returned as no answer.
  if (rc == MOSQ_ERR_SUCCESS)
    answered_.wait_for(lock, wait, [&] { return pending_[correlation].has_value(); });
  auto answer = std::move(pending_[correlation]);
  // Erasing the slot makes any later answer for it an unknown correlation.
  pending_.erase(correlation);
  return answer;
}

} // namespace qvl::web
