// The dashboard's two figures, against the example lab:
// - API read throughput beside a static file served by the same server (the ratio says
//   what a read costs beyond the HTTP layer);
// - commands a second that reach the device with 1 and with 50 event streams watching
//   (the goal is the same number: streams share the poller's reads).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/web_lab.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr int kRequestsEach = 1500;
constexpr auto kWindow = std::chrono::seconds(4);

// Requests a second for kClients clients on kept-alive connections, each sending
// kRequestsEach requests of path; -1 when one failed.
double throughput(int port, const std::string &path) {
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = 0; i < kRequestsEach && !failed; ++i) {
        auto r = client.Get(path.c_str());
        if (!r || r->status != 200)
          failed = true;
      }
    });
  for (auto &t : clients)
    t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : kClients * kRequestsEach / seconds;
}

// Commands the dashboard has sent device 3 so far (every outcome code).
long commandsSent(int port) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/metrics");
  if (!r)
    return -1;
  long total = 0;
  const std::string key = "qvl_outcomes_total{device=\"3\",";
  for (size_t at = r->body.find(key); at != std::string::npos; at = r->body.find(key, at + 1))
    total += std::atol(r->body.c_str() + r->body.find("} ", at) + 2);
  return total;
}

// Commands a second reaching the device while streams clients watch three channels.
double commandsWithStreams(int port, int streams) {
  std::atomic<bool> stop{false};
  std::atomic<int> open{0};
  std::vector<std::thread> clients;
  for (int s = 0; s < streams; ++s)
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      bool counted = false;
      c.Get("/events?device=3&channels=Temp1,Flow,Weight", [&](const char *, size_t) {
        if (!counted)
          ++open, counted = true;
        return !stop.load();
      });
    });
  for (int i = 0; i < 400 && open < streams; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::seconds(1)); // every stream settled
  long before = commandsSent(port);
  auto start = Clock::now();
  std::this_thread::sleep_for(kWindow);
  long after = commandsSent(port);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto &t : clients)
    t.join();
  return open < streams || before < 0 || after < 0 ? -1 : (after - before) / seconds;
}

} // namespace

int main(int, char **argv) {
  auto bin = std::filesystem::canonical(argv[0]).parent_path();
  setenv("QVL_BUILD_DIR", bin.parent_path().c_str(), 0);
  qvl::test::WebLab lab({"--interval", "100"});
  if (!lab.ready()) {
    std::fprintf(stderr, "bench_web: %s\n", lab.error().c_str());
    return 1;
  }
  // Warm up: the device started, the channels polled.
  throughput(lab.port(), "/api/devices/3/read?channels=Flow,Temp1");

  double file = throughput(lab.port(), "/index.html");
  double read = throughput(lab.port(), "/api/devices/3/read?channels=Flow,Temp1");
  std::printf("%-44s %12s\n", "measure", "value");
  std::printf("%-44s %12.0f\n", "static file, requests/s", file);
  std::printf("%-44s %12.0f\n", "API read of 2 channels, requests/s", read);
  std::printf("%-44s %12.2f\n", "ratio API read / static file", file > 0 ? read / file : 0);

  double one = commandsWithStreams(lab.port(), 1);
  double fifty = commandsWithStreams(lab.port(), 50);
  std::printf("%-44s %12.1f\n", "commands/s to the device, 1 stream", one);
  std::printf("%-44s %12.1f\n", "commands/s to the device, 50 streams", fifty);
  std::printf("%-44s %12.2f\n", "ratio 50 streams / 1 stream (goal 1)", one > 0 ? fifty / one : 0);
  return file > 0 && read > 0 && one > 0 && fifty > 0 ? 0 : 1;
}
