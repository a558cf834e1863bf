/*
 * Sends one command line to a device at a remote site over MQTT v5 request/response and prints its
 * reply. mqttCommand checks the broker and site, reads the password, and creates a mosquitto
 * client whose three callbacks share one Exchange with the calling thread. The library's loop
 * thread runs those callbacks, which set flags under the Exchange mutex and notify. The caller
 * waits, against a single deadline, first to connect, then to subscribe to a random reply topic,
 * and, after publishing with a response topic and correlation data, for the answer. The reply's
 * user properties then choose the message and exit code.
 */
#include "tools/qvl/mqtt_request.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "qvl/qvlroute.h"
#include "services/mqtt/settings.h"

namespace qvl::client {

namespace {

// Shared by the loop thread and the caller, and guarded by lock; connectResult starts at -1 so
// only a positive connect code ends a wait early.
struct Exchange {
  std::mutex lock;
  std::condition_variable done;
  bool connected = false;
  bool subscribed = false;
  bool answered = false;
  int connectResult = -1;
  std::string correlation;
  std::string reply;
  // outcome and router stay empty when the reply carries no such user property.
  std::optional<int> outcome, router;
  std::string refused, text;
};

// Walks every user property, freeing each name and value copy, and returns the value of the first
// named wanted, or empty text when there is none.
std::string userProperty(const mosquitto_property *props, const char *wanted) {
  char *name = nullptr, *value = nullptr;
  std::string found;
  for (const mosquitto_property *p = mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
       p != nullptr;
       p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
    if (found.empty() && std::strcmp(name, wanted) == 0)
      found = value;
    std::free(name);
    std::free(value);
    name = value = nullptr;
  }
  return found;
}

void onConnect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
  auto *x = static_cast<Exchange *>(obj);
  std::lock_guard<std::mutex> guard(x->lock);
  x->connectResult = rc;
  x->connected = rc == 0;
  x->done.notify_all();
}

void onSubscribe(mosquitto *, void *obj, int, int, const int *, const mosquitto_property *) {
  auto *x = static_cast<Exchange *>(obj);
  std::lock_guard<std::mutex> guard(x->lock);
  x->subscribed = true;
  x->done.notify_all();
}

void onMessage(mosquitto *, void *obj, const mosquitto_message *msg, const mosquitto_property *props) {
  auto *x = static_cast<Exchange *>(obj);
  void *data = nullptr;
  uint16_t length = 0;
  std::string correlation;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false) && data) {
    correlation.assign(static_cast<const char *>(data), length);
    std::free(data);
  }
  std::lock_guard<std::mutex> guard(x->lock);
  // Only the first reply with matching correlation data is taken; later or unrelated messages on
  // the topic are ignored.
  if (x->answered || correlation != x->correlation)
    return;
  x->reply.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
  // atoi turns text that is not a number into 0.
  if (std::string o = userProperty(props, "outcome"); !o.empty())
    x->outcome = std::atoi(o.c_str());
  if (std::string r = userProperty(props, "router"); !r.empty())
    x->router = std::atoi(r.c_str());
  x->refused = userProperty(props, "refused");
  x->text = userProperty(props, "text");
  x->answered = true;
  x->done.notify_all();
}

// Each byte gives two lowercase hex digits, so randomHex(16) yields 32 characters.
std::string randomHex(size_t bytes) {
  std::random_device device;
  std::string out;
  char two[3];
  for (size_t i = 0; i < bytes; ++i) {
    std::snprintf(two, sizeof two, "%02x", device() & 0xff);
    out += two;
  }
  return out;
}

} // namespace

int mqttCommand(const MqttTarget &target, int16_t device, const std::string &line, bool check, int timeoutMs) {
  std::string host;
  int port = 0;
  if (!mqtt::parseBroker(target.broker, host, port)) {
    std::fprintf(stderr, "qvl: --mqtt %s is not HOST or HOST:PORT\n", target.broker.c_str());
    return 2;
  }
  if (!mqtt::validSite(target.site)) {
    std::fprintf(stderr, "qvl: --mqtt needs --site NAME (one topic level)\n");
    return 2;
  }
  // With no port given: 1883 without a CA file, 8883 with TLS.
  if (port == 0)
    port = target.caFile.empty() ? 1883 : 8883;
  std::string password;
  std::string why;
  if (!target.passwordFile.empty() && !mqtt::readPasswordFile(target.passwordFile, password, why)) {
    std::fprintf(stderr, "qvl: %s\n", why.c_str());
    return 1;
  }

  mosquitto_lib_init();
  Exchange x;
  // A random correlation and reply topic tell this request's answer apart from any other.
  x.correlation = randomHex(16);
  std::string replyTopic = "qvl-client/" + randomHex(8) + "/reply";
  // &x is the obj each callback receives, so x must outlive the client; it is destroyed before
  // return.
  mosquitto *mosq = mosquitto_new(nullptr, true, &x);
  if (!mosq) {
    std::fprintf(stderr, "qvl: out of memory\n");
    return 1;
  }
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(mosq, onConnect);
  mosquitto_subscribe_v5_callback_set(mosq, onSubscribe);
  mosquitto_message_v5_callback_set(mosq, onMessage);
  if (!target.caFile.empty())
    mosquitto_tls_set(mosq, target.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (!target.username.empty())
    mosquitto_username_pw_set(mosq, target.username.c_str(), password.empty() ? nullptr : password.c_str());

  int status = 1;
  // One deadline covers all three waits: with 5000 ms and 4000 spent connecting, 1000 ms remain
  // for subscribing and the answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto waitFor = [&](bool Exchange::*flag) {
    std::unique_lock<std::mutex> guard(x.lock);
    // At the deadline wait_until returns the predicate, and a broker refusal also wakes it, so the
    // && x.*flag gives false unless the flag itself is set.
    return x.done.wait_until(guard, deadline, [&] { return x.*flag || x.connectResult > 0; }) && x.*flag;
  };
  if (mosquitto_connect_bind_v5(mosq, host.c_str(), port, 30, nullptr, nullptr) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS || !waitFor(&Exchange::connected)) {
    std::fprintf(stderr, "qvl: cannot reach the MQTT broker at %s:%d\n", host.c_str(), port);
  } else if (mosquitto_subscribe_v5(mosq, nullptr, replyTopic.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS ||
             !waitFor(&Exchange::subscribed)) {
    std::fprintf(stderr, "qvl: the broker refused the reply subscription\n");
  } else {
    mosquitto_property *props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, replyTopic.c_str());
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, x.correlation.data(),
                                  static_cast<uint16_t>(x.correlation.size()));
    // A request nobody answers in time is of no use later: it expires with the wait.
    mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, static_cast<uint32_t>((timeoutMs + 999) / 1000));
    std::string topic = "qvl/" + target.site + "/" + std::to_string(device) + "/command";
    // QoS 1, not retained; the payload is the line's bytes with no terminator.
    int rc = mosquitto_publish_v5(mosq, nullptr, topic.c_str(), static_cast<int>(line.size()), line.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS || !waitFor(&Exchange::answered)) {
      std::fprintf(stderr, "qvl: no answer from site %s device %d within %d ms\n", target.site.c_str(), device, timeoutMs);
    } else if (!x.refused.empty()) {
      std::fprintf(stderr, "qvl: site %s refused the command: %s\n", target.site.c_str(), x.refused.c_str());
    } else if (x.router && *x.router != 0) {
      std::fprintf(stderr, "qvl: device %d: %s (code %d)\n", device, QVLRouteText(static_cast<int16_t>(*x.router)), *x.router);
    } else {
      std::fwrite(x.reply.data(), 1, x.reply.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      status = 0;
      // Without check the outcome never changes the status; the reply's own text is preferred over
      // the local table.
      if (check && x.outcome && *x.outcome != 0) {
        std::fprintf(stderr, "%d %s\n", *x.outcome, x.text.empty() ? QVLOutcomeText(static_cast<int16_t>(*x.outcome)) : x.text.c_str());
        status = 3;
      }
    }
  }
  // Runs on every path once the client exists; the password's bytes are then overwritten.
  mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  std::fill(password.begin(), password.end(), '\0');
  return status;
}

} // namespace qvl::client
