// Loading and saving a setup of 200 channels on one device through the router, per
// channel, beside the round trip of one DEFINE measured in the same run.
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_lab.h"
#include "qvl/qvlroute.h"
#include "qvl/qvslib.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 200;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct RoundTrip {
  double median = -1, mean = -1;
};

RoundTrip defineRoundTrip(int count) {
  uint16_t handle = 0;
  if (OpenQVLInterface(&handle) != 0)
    return {};
  std::vector<double> lat;
  char reply[512];
  int16_t device = 0;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    SendQVLCommand(handle, 3, "DEF 30100 N=M100 E=0 U=u", 1);
    WaitQVLReply(handle, 5000);
    if (GetQVLReply(handle, &device, reply, sizeof reply, 0) != 0)
      break;
    lat.push_back(micros(Clock::now() - t0));
  }
  CloseQVLInterface(handle);
  if (lat.empty())
    return {};
  std::sort(lat.begin(), lat.end());
  double sum = 0;
  for (double v : lat)
    sum += v;
  return {lat[lat.size() / 2], sum / static_cast<double>(lat.size())};
}

} // namespace

int main() {
  std::string ini = "[Device3]\n";
  for (int m = 1; m <= kChannels / 20; ++m)
    ini += "Module" + std::to_string(m) + "=Monitor\n";
  qvl::test::RouterFixture router(ini);
  if (!router.running())
    return 1;
  std::filesystem::path dir = router.dir().path();
  {
    std::ofstream setup(dir / "Big.qvs", std::ios::binary);
    setup << "F 01 QVSLIB 6.00\r\nD 200 channels\r\n";
    for (int i = 0; i < kChannels; ++i) {
      int channel = (1 + i / 20) * 100 + i % 20;
      setup << "A 3" << (channel < 1000 ? "0" : "") << channel << " N=M" << channel << " E=0 U=u\r\n";
    }
  }
  std::string shm = "/qvslib-bench-" + std::to_string(::getpid());
  ::setenv("QVL_SETUP_SHM", shm.c_str(), 1);

  defineRoundTrip(200); // start the device and warm up
  RoundTrip define = defineRoundTrip(2000);

  const int rounds = 10;
  double loadTotal = 0, saveTotal = 0;
  char name[13];
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    auto t0 = Clock::now();
    ok = QVSLoadSetup((dir / "Big.qvs").c_str(), name, 0) == QVS_LOADED;
    loadTotal += micros(Clock::now() - t0);
    std::string saved = (dir / ("Saved" + std::to_string(r) + ".qvs")).string();
    t0 = Clock::now();
    ok = ok && QVSSaveSetup("Big", saved.c_str(), 1) == 0;
    saveTotal += micros(Clock::now() - t0);
    ok = ok && QVSRequestPartitioningMode() == 0 && QVSModifyLoadedSetupList("Big", QVS_REMOVE) == 0 &&
         QVSReleasePartitioningMode() == 0;
  }
  double load = loadTotal / rounds / kChannels, save = saveTotal / rounds / kChannels;
  std::printf("%-44s %10s\n", "setup of 200 channels on one device", "us");
  std::printf("%-44s %10.1f\n", "one DEFINE round trip, median", define.median);
  std::printf("%-44s %10.1f\n", "one DEFINE round trip, mean", define.mean);
  std::printf("%-44s %10.1f\n", "load, per channel", load);
  std::printf("%-44s %10.1f\n", "save, per channel", save);
  std::printf("load per channel / mean DEFINE round trip: %.2f%s\n", load / define.mean,
              ok ? "" : "  [a load or save failed]");

  ::shm_unlink(shm.c_str());
  return ok ? 0 : 1;
}
