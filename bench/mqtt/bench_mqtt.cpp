// The MQTT bridge measured beside its peer in the same run: a command's round trip
// through a local mosquitto and qvlmqtt, against the same command straight through the
// router; and the values a second one bridge publishes to the broker.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_lab.h"
#include "qvl/qvlroute.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRoundTrips = 400;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Child {
  pid_t pid = 0;
  Child(std::vector<std::string> argv, const std::string &errPath) {
    std::vector<char *> args;
    for (std::string &a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
      pid = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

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
  mosquitto *mosq = nullptr;
  std::mutex lock;
  std::condition_variable cv;
  bool connected = false, subscribed = false;
  std::string correlation;
  bool answered = false;
  std::atomic<uint64_t> received{0};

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
  ~MqttClient() {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
  }
  bool subscribe(const std::string &topic) {
    {
      std::lock_guard<std::mutex> g(lock);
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
      correlation = std::to_string(n);
      answered = false;
    }
    mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC, replyTopic.c_str());
    mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(), static_cast<uint16_t>(correlation.size()));
    mosquitto_publish_v5(mosq, nullptr, topic.c_str(), static_cast<int>(line.size()), line.data(), 1, false, props);
    mosquitto_property_free_all(&props);
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return answered; });
  }
};

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures summarise(std::vector<double> lat) {
  if (lat.empty())
    return {};
  std::sort(lat.begin(), lat.end());
  return {lat[lat.size() / 2], lat[static_cast<size_t>(0.99 * static_cast<double>(lat.size() - 1))]};
}

void report(const char *name, const Figures &f) { std::printf("%-40s p50 %8.1f us   p99 %8.1f us\n", name, f.p50, f.p99); }

int run(const std::filesystem::path &bin, const std::string &ini) {
  namespace fs = std::filesystem;
  qvl::bench::BenchRouter router(ini);
  if (!router.running()) {
    std::fprintf(stderr, "bench_mqtt: the router did not start\n");
    return 1;
  }
  fs::path dir = router.dir();
  int port = freePort();
  std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\n"
                                        << (::geteuid() == 0 ? "user root\n" : "");
  Child broker({"mosquitto", "-c", (dir / "mosquitto.conf").string()}, (dir / "mosquitto.log").string());
  mosquitto_lib_init();
  std::unique_ptr<MqttClient> probe;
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
    Child bridge({(bin / "qvlmqtt").string(), "--broker", "127.0.0.1:" + std::to_string(port), "--site", "bench",
                  "--allow", "REPORT", "--publish", "3:30000", "--poll", "60s"},
                 (dir / "bridge.log").string());
    MqttClient client(port);
    client.subscribe("bench/replies");
    for (int i = 0; i < 200 && !client.request("qvl/bench/3/command", "REPORT", "bench/replies", -1 - i); ++i) {
    }
    std::vector<double> viaBroker, viaRouter;
    for (int i = 0; i < kRoundTrips; ++i) {
      auto t0 = Clock::now();
      if (client.request("qvl/bench/3/command", "REPORT", "bench/replies", i))
        viaBroker.push_back(micros(Clock::now() - t0));
    }
    uint16_t handle = 0;
    OpenQVLInterface(&handle);
    char reply[512];
    int16_t device = 0;
    for (int i = 0; i < kRoundTrips; ++i) {
      auto t0 = Clock::now();
      SendQVLCommand(handle, 3, "REPORT", 1);
      WaitQVLReply(handle, 5000);
      if (GetQVLReply(handle, &device, reply, sizeof reply, 0) == 0)
        viaRouter.push_back(micros(Clock::now() - t0));
    }
    CloseQVLInterface(handle);
    Figures b = summarise(viaBroker), r = summarise(viaRouter);
    report("REPORT through broker and bridge", b);
    report("REPORT straight through the router", r);
    std::printf("round trip through the broker / through the router (p50): %.2f\n", r.p50 > 0 ? b.p50 / r.p50 : 0.0);
  }

  // Values a second: 100 monitor channels read as one range and published on every pass.
  {
    MqttClient counter(port);
    counter.subscribe("qvl/bench/3/value/#");
    Child bridge({(bin / "qvlmqtt").string(), "--broker", "127.0.0.1:" + std::to_string(port), "--site", "bench",
                  "--publish", "3:30000-30049 3:30100-30149", "--every", "0", "--poll", "1ms"},
                 (dir / "bridge.log").string());
    // Warm up until values flow, then count for three seconds.
    for (int i = 0; i < 400 && counter.received.load() < 1000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    uint64_t before = counter.received.load();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double perSecond = static_cast<double>(counter.received.load() - before) / seconds;
    std::printf("values published by one bridge and received: %.0f a second\n", perSecond);
    std::printf("ratio: mqtt_values_per_second %.0f goal >= 10000 %s\n", perSecond, perSecond >= 10000 ? "met" : "missed");
  }
  probe.reset();
  mosquitto_lib_cleanup();
  return 0;
}

// Two instruments on two qvlsim ports, 50 channels each, polled in the background: a
// READ of a range returns 50 current values at once.
std::string makeLab(const std::filesystem::path &dir) {
  std::string ini = "[Device3]\nModule0=Many0\nModule1=Many1\n";
  std::ofstream sim(dir / "lab.sim");
  for (int m = 0; m < 2; ++m) {
    std::ofstream qvd(dir / ("many" + std::to_string(m) + ".qvd"));
    qvd << "[COMMUNICATIONS]\nPORT=" << 5 + m << "\nBAUD=115200\nBITS=8\nPARITY=0\nstopbits=1\n"
        << "[MODULE]\nreadmode=1\ntimeout=500\npersistence=5000\nidletime=0\n[Message0]\nname=none\n"
        << "[Message1]\nname=all\nprompt=A?\\C(13)\nparse=";
    std::string reply;
    for (int c = 0; c < 50; ++c) {
      qvd << "\\E(" << c << ")\"" << (c < 49 ? "," : "\\C(013)") << "\" " << (c < 49 ? "\\I1 " : "");
      reply += std::to_string(c) + "{count}" + (c < 49 ? "," : "\\r");
    }
    qvd << "\n";
    for (int c = 0; c < 50; ++c)
      qvd << "[chan" << c << "]\nMessage=1\nmode=1\n";
    sim << "port " << 5 + m << "\nreply \"A?\\r\" \"" << reply << "\" delay 1\n";
    ini += "[SERQVL.Many" + std::to_string(m) + "]\nQVDFile=" + (dir / ("many" + std::to_string(m) + ".qvd")).string() + "\n";
  }
  return ini;
}

// Starts qvlsim on the lab's script; returns once it has linked its ports.
bool startSim(const std::filesystem::path &bin, const std::filesystem::path &dir, pid_t &pid) {
  std::string fifo = (dir / "sim.ready").string();
  ::mkfifo(fifo.c_str(), 0600);
  // The reading end first, so that qvlsim's open of the writing end does not wait.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::string program = (bin / "qvlsim").string(), ports = (dir / "ports").string(), script = (dir / "lab.sim").string();
  std::filesystem::create_directories(ports);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, fifo.c_str(), O_WRONLY, 0);
  char *args[] = {program.data(), const_cast<char *>("--ports"), ports.data(), script.data(), nullptr};
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string said;
  while (rc == 0 && said.find("ready") == std::string::npos) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0)
      break;
    char buffer[64];
    ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n <= 0)
      break;
    said.append(buffer, static_cast<size_t>(n));
  }
  ::close(reader);
  return said.find("ready") != std::string::npos;
}

} // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  char labTemplate[] = "/tmp/qvl-bench-mqtt.XXXXXX";
  fs::path lab = ::mkdtemp(labTemplate);
  std::string ini = makeLab(lab);
  ::setenv("QVL_PORTS", (lab / "ports").string().c_str(), 1);
  pid_t sim = 0;
  if (!startSim(bin, lab, sim)) {
    std::fprintf(stderr, "bench_mqtt: qvlsim did not start\n");
    return 1;
  }
  int status = run(bin, ini);
  ::kill(sim, SIGTERM);
  ::waitpid(sim, nullptr, 0);
  std::error_code ec;
  fs::remove_all(lab, ec);
  return status;
}
