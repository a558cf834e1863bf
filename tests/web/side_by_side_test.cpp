// Devices side by side: a device whose instrument is plugged in but never answers (a
// pseudo-terminal nobody reads, so every read waits for the module's time-out) holds back
// no other device's polling, and the API answers for the other device meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/web_lab.h"

namespace qvl::test {
namespace {

using nlohmann::json;

constexpr int kSilentPort = 9;
constexpr int kIntervalMs = 500;

// Device 4: one on-demand module on the silent port; each read waits 2 s for its reply.
std::string silentQvd() {
  return "[COMMUNICATIONS]\nPORT=" + std::to_string(kSilentPort) +
         "\nBAUD=9600\n[MODULE]\nreadmode=0\ntimeout=2000\n[Message0]\nname=none\n[Message1]\nname=level\n"
         "prompt=L\\C(13)\\C(10)\nparse=\\E(0)\\C(013)\\C(010)\n[chan0]\nMessage=1\nmode=1\nname=Quiet\n";
}

// The dashboard's commands to device whose outcome is code (any other than 0 when
// failures is set), as /metrics counts them.
uint64_t commandsCounted(const std::string &metrics, int device, bool failures) {
  std::istringstream lines(metrics);
  std::string line;
  uint64_t sum = 0;
  const std::string head = "qvl_outcomes_total{device=\"" + std::to_string(device) + "\",code=\"";
  const std::string routerHead = "qvl_router_errors_total{device=\"" + std::to_string(device) + "\",";
  while (std::getline(lines, line)) {
    bool outcome = line.rfind(head, 0) == 0, router = line.rfind(routerHead, 0) == 0;
    if (!outcome && !router)
      continue;
    bool good = outcome && line.compare(head.size(), 3, "0\"}") == 0;
    if (good != failures)
      sum += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

TEST(SideBySide, ASilentInstrumentHoldsBackNoOtherDevicesPolling) {
  WebLab lab({"--interval", std::to_string(kIntervalMs)},
             "[Device4]\nModule0=Silent\n[SERQVL.Silent]\nQVDFile=silent.qvd\n[Web]\nWatch3=Flow\nWatch4=Quiet\n", "",
             {{"silent.qvd", silentQvd()}}, {kSilentPort});
  ASSERT_TRUE(lab.ready()) << lab.error();
  httplib::Client c("127.0.0.1", lab.port());
  c.set_read_timeout(60, 0);
  auto metrics = [&] {
    auto r = c.Get("/metrics");
    return r && r->status == 200 ? r->body : std::string();
  };
  // The first /metrics asks both devices' channel lists (for the labels): those commands
  // come before the window.
  auto waitFor = [&](auto pred, const char *what) {
    for (int i = 0; i < 1200; ++i) { // up to 120 s
      std::string m = metrics();
      if (pred(m))
        return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "waited in vain: " << what << "\n" << metrics() << lab.webLog();
    return std::string();
  };
  std::string m = waitFor([](const std::string &m) { return commandsCounted(m, 4, true) >= 1; },
                          "a read of the silent device failed at its time-out");
  ASSERT_FALSE(m.empty());

  auto t0 = std::chrono::steady_clock::now();
  m = metrics();
  uint64_t healthy0 = commandsCounted(m, 3, false), silent0 = commandsCounted(m, 4, true);

  // While the silent device waits out several time-outs, the healthy one is read on.
  json read;
  auto r = c.Get("/api/devices/3/read?channels=Flow");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  read = json::parse(r->body, nullptr, false);
  EXPECT_EQ(read["values"][0]["value"], "1234") << read;
  m = waitFor([&](const std::string &m) { return commandsCounted(m, 4, true) >= silent0 + 6; },
              "six more time-outs of the silent device");
  ASSERT_FALSE(m.empty());
  auto t1 = std::chrono::steady_clock::now();
  uint64_t healthy = commandsCounted(m, 3, false) - healthy0;

  // One read of Flow a turn; the turns due over the window, give or take the one
  // at each end that the two snapshots may cut.
  double due = std::chrono::duration<double, std::milli>(t1 - t0).count() / kIntervalMs;
  EXPECT_GE(static_cast<double>(healthy) + 2, 0.9 * due)
      << healthy << " reads of the healthy device in " << due << " turns\n" << lab.webLog();
}

} // namespace
} // namespace qvl::test
