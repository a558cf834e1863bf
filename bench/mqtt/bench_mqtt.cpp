// The MQTT bridge measured beside its peer in the same run: a command's round trip
// through a local mosquitto and qvlmqtt, against the same command straight through the
// router; and the values a second one bridge publishes to the broker.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_lab.h"
#include "tests/support/instruments.h"
#include "tests/support/process.h"
#include "qvl/qvlroute.h"

namespace {

using qvl::bench::Clock;
using qvl::bench::micros;
// The number of timed REPORT round trips on each road, through the broker and straight through the
// router.
constexpr int kRoundTrips = 400;

// The port is bound as 0 on loopback so the kernel picks one, read back, and the socket closed,
// leaving the number for mosquitto's listener.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// A libmosquitto client that sends requests and counts what it receives.
struct MqttClient {
  // connected, subscribed, correlation and answered are guarded by lock. The libmosquitto loop
  // thread sets them in its callbacks and the waiting thread reads them through cv. received is
  // atomic and is counted without the lock.
  mosquitto *mosq = nullptr;
  std::mutex lock;
  std::condition_variable cv;
  bool connected = false, subscribed = false;
  std::string correlation;
  bool answered = false;
  std::atomic<uint64_t> received{0};

  // MQTT v5 is needed for the response-topic and correlation-data properties used by request().
  // The constructor waits up to 10 s for the connection, and callers must check connected
  // themselves.
  explicit MqttClient(int port) {
    mosq = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq, [](mosquitto *, void *o, int rc, int, const mosquitto_property *) {
      auto *c = static_cast<MqttClient *>(o);
      std::lock_guard<std::mutex> g(c->lock);
      c->connected = rc == 0;
      c->cv.notify_all();
    });
    mosquitto_subscribe_v5_callback_set(mosq, [](mosquitto *, void *o, int, int, const int *, const mosquitto_property *) {
      auto *c = static_cast<MqttClient *>(o);
      std::lock_guard<std::mutex> g(c->lock);
      c->subscribed = true;
      c->cv.notify_all();
    });
    // Every message is counted, but answered is set only when the message's correlation data
    // equals the current request's. The library allocates the copied data, so it is freed here.
    mosquitto_message_v5_callback_set(mosq, [](mosquitto *, void *o, const mosquitto_message *, const mosquitto_property *props) {
      auto *c = static_cast<MqttClient *>(o);
      c->received.fetch_add(1, std::memory_order_relaxed);
      void *data = nullptr;
      uint16_t len = 0;
      if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false) && data) {
        std::lock_guard<std::mutex> g(c->lock);
        if (std::string(static_cast<char *>(data), len) == c->correlation) {
          c->answered = true;
          c->cv.notify_all();
        }
        free(data);
      }
    });
    mosquitto_connect_bind_v5(mosq, "127.0.0.1", port, 30, nullptr, nullptr);
    mosquitto_loop_start(mosq);
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, std::chrono::seconds(10), [&] { return connected; });
  }
  // Disconnecting before loop_stop(false) lets the loop thread finish on its own rather than being
  // forced.
  ~MqttClient() {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
  bool subscribe(const std::string &topic) {
    {
      std::lock_guard<std::mutex> g(lock);
      // This is cleared before subscribing so the wait sees this subscription's acknowledgement,
      // not an earlier one.
      subscribed = false;
    }
    mosquitto_subscribe_v5(mosq, nullptr, topic.c_str(), 0, 0, nullptr);
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return subscribed; });
  }
  bool request(const std::string &topic, const std::string &line, const std::string &replyTopic, int n) {
    mosquitto_property *props = nullptr;
    {
      std::lock_guard<std::mutex> g(lock);
      // The correlation is set before publishing so a reply arriving at once on the loop thread is
      // compared against this request. For example, n = -1 sends "-1".
      correlation = std::to_string(n);
      answered = false;
    }
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, replyTopic.c_str());
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(), static_cast<uint16_t>(correlation.size()));
    // The command is published at QoS 1, and the call returns false if no matching reply arrives
    // within 10 s.
    mosquitto_publish_v5(mosq, nullptr, topic.c_str(), static_cast<int>(line.size()), line.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return answered; });
  }
};

void report(const char *name, const qvl::bench::Figures &f) { std::printf("%-40s p50 %8.1f us   p99 %8.1f us\n", name, f.p50, f.p99); }

int run(const std::string &ini) {
  qvl::test::RouterFixture router(ini);
  if (!router.listening()) {
    std::fprintf(stderr, "bench_mqtt: the router did not start\n");
    return 1;
  }
  const qvl::test::ScratchDir &dir = router.dir();
  int port = freePort();
  // When the bench runs as root, the configuration also names root as mosquitto's user.
  dir.write("mosquitto.conf", "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n" +
                                   (::geteuid() == 0 ? "user root\n" : ""));
  qvl::test::Process broker({"/usr/sbin/mosquitto", "-c", dir.file("mosquitto.conf")}, "", dir.file("mosquitto.log"));
  mosquitto_lib_init();
  std::unique_ptr<MqttClient> probe;
  // Each new client is one connection attempt, with 25 ms between attempts, so a broker that is
  // still starting can be reached.
  for (int i = 0; i < 200; ++i) {
    probe = std::make_unique<MqttClient>(port);
    if (probe->connected)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!probe || !probe->connected) {
    std::fprintf(stderr, "bench_mqtt: mosquitto did not start (is it installed?)\n");
    return 1;
  }

  // Round trip: REPORT through the broker and the bridge, and straight through the router.
  {
    qvl::test::Process bridge({qvl::bench::binDir() + "/qvlmqtt", "--broker", "127.0.0.1:" + std::to_string(port), "--site", "bench",
                  "--db", dir.file("records.db"), "--allow", "REPORT", "--publish", "3:30000", "--poll", "60s"},
                              "", dir.file("bridge.log"));
    MqttClient client(port);
    client.subscribe("bench/replies");
    // The untimed requests use correlations -1, -2, and so on until one is answered, so the bridge
    // is listening before timing starts. Negative numbers keep these apart from the timed 0 to
    // 399.
    for (int i = 0; i < 200 && !client.request("qvl/bench/3/command", "REPORT", "bench/replies", -1 - i); ++i) {
    }
    std::vector<double> viaBroker, viaRouter;
    // Only answered requests are recorded, so viaBroker can hold fewer than kRoundTrips times.
    for (int i = 0; i < kRoundTrips; ++i) {
      auto t0 = Clock::now();
      if (client.request("qvl/bench/3/command", "REPORT", "bench/replies", i))
        viaBroker.push_back(micros(Clock::now() - t0));
    }
    qvl::bench::Session session;
    viaRouter = qvl::bench::timed(kRoundTrips, 0, [&] { return session.ask(3, "REPORT"); });
    qvl::bench::Figures b = qvl::bench::over(viaBroker), r = qvl::bench::over(viaRouter);
    report("REPORT through broker and bridge", b);
    report("REPORT straight through the router", r);
    std::printf("round trip through the broker / through the router (p50): %.2f\n", r.p50 > 0 ? b.p50 / r.p50 : 0.0);
  }

  // Values a second: 100 monitor channels read as one range and published on every pass.
  {
    // The counter subscribes before this bridge starts, so the first values it publishes are
    // counted.
    MqttClient counter(port);
    counter.subscribe("qvl/bench/3/value/#");
    qvl::test::Process bridge({qvl::bench::binDir() + "/qvlmqtt", "--broker", "127.0.0.1:" + std::to_string(port), "--site", "bench",
                  "--db", dir.file("records.db"), "--publish", "3:30000-30049 3:30100-30149", "--every", "0", "--poll", "1ms"},
                              "", dir.file("bridge.log"));
    // Warm up until values flow, then count for three seconds.
    for (int i = 0; i < 400 && counter.received.load() < 1000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The count starts after the warm-up, which ends at 1000 messages or after up to 400 waits of
    // 25 ms.
    uint64_t before = counter.received.load();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // For example, 36000 messages in 3.0 s gives 12000 a second, which meets the goal of 10000.
    double perSecond = static_cast<double>(counter.received.load() - before) / seconds;
    std::printf("values published by one bridge and received: %.0f a second\n", perSecond);
    std::printf("ratio: mqtt_values_per_second %.0f goal >= 10000 %s\n", perSecond, perSecond >= 10000 ? "met" : "missed");
  }
  // The probe is destroyed before mosquitto_lib_cleanup, while the library is still initialised.
  probe.reset();
  mosquitto_lib_cleanup();
  return 0;
}

// Two instruments on two qvlsim ports, 50 channels each, polled in the background: a
// READ of a range returns 50 current values at once. The script for qvlsim.
std::string labScript() {
  // qvlsim ports 5 and 6 each answer A? with 50 comma-separated fields ending in \r, such as
  // 0{count} first and 49{count}\r last.
  std::string sim;
  for (int m = 0; m < 2; ++m) {
    std::string reply;
    for (int c = 0; c < 50; ++c)
      reply += std::to_string(c) + "{count}" + (c < 49 ? "," : "\\r");
    sim += "port " + std::to_string(5 + m) + "\nreply \"A?\\r\" \"" + reply + "\" delay 1\n";
  }
  return sim;
}

// The lab's definition files, written beside the ports; QVL.INI's text.
std::string labIni(const qvl::test::ScratchDir &dir) {
  std::string ini = "[Device3]\nProgram=" + qvl::bench::binDir() + "/serqvl\nModule0=Many0\nModule1=Many1\n";
  for (int m = 0; m < 2; ++m) {
    std::string qvd = "[COMMUNICATIONS]\nPORT=" + std::to_string(5 + m) +
                      "\nBAUD=115200\nBITS=8\nPARITY=0\nstopbits=1\n[MODULE]\nreadmode=1\ntimeout=500\n"
                      "persistence=5000\nidletime=0\n[Message0]\nname=none\n[Message1]\nname=all\nprompt=A?\\C(13)\nparse=";
    // Each of the first 49 channels gets \E(c)"," \I1, and channel 49 gets \E(49)"\C(013)",
    // matching the reply's separators and its closing CR.
    for (int c = 0; c < 50; ++c)
      qvd += "\\E(" + std::to_string(c) + ")\"" + (c < 49 ? "," : "\\C(013)") + "\" " + (c < 49 ? "\\I1 " : "");
    qvd += "\n";
    // Each of the 50 channel sections reads message 1, so one prompt fills all 50 values.
    for (int c = 0; c < 50; ++c)
      qvd += "[chan" + std::to_string(c) + "]\nMessage=1\nmode=1\n";
    std::string name = "many" + std::to_string(m) + ".qvd";
    dir.write(name, qvd);
    ini += "[SERQVL.Many" + std::to_string(m) + "]\nQVDFile=" + dir.file(name) + "\n";
  }
  return ini;
}

} // namespace

int main() {
  // qvlsim starts first because labIni writes its definition files into qvlsim's directory, beside
  // the ports.
  qvl::test::Instruments sim(labScript());
  if (!sim.ready()) {
    std::fprintf(stderr, "bench_mqtt: qvlsim did not start: %s\n", sim.log().c_str());
    return 1;
  }
  return run(labIni(sim.dir));
}
