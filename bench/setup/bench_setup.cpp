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

using qvl::bench::Clock;
using qvl::bench::micros;
constexpr int kChannels = 200;

// A value of −1 in both fields marks a run in which no DEFINE succeeded.
struct RoundTrip {
  double median = -1, mean = -1;
};

RoundTrip defineRoundTrip(int count) {
  qvl::bench::Session s;
  qvl::bench::Figures f = qvl::bench::over(qvl::bench::timed(count, 0, [&] { return s.ask(3, "DEF 30100 N=M100 E=0 U=u"); }));
  if (f.count == 0)
    return {};
  // over() sets per second to calls per second of their own summed time, so 1e6 divided by it is
  // the mean latency in microseconds. For example, 2000 per second gives 500 us.
  return {f.p50, 1e6 / f.perSecond}; // over() counts calls a second of their own time
}

} // namespace

int main() {
  std::string ini = "[Device3]\n";
  // kChannels / 20 gives ten Monitor modules, numbered 1 to 10.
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
      // Channel i lands in hundred block 1 + i/20 at offset i%20. So i = 0 gives 100, i = 19 gives
      // 119, i = 20 gives 200 and i = 199 gives 1019.
      int channel = (1 + i / 20) * 100 + i % 20;
      // Pads the channel to four digits after the leading 3, so channel 100 is written as 30100
      // and channel 1019 as 31019.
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
  // A failure ends the loop, and the && chain skips the save and the removal after a failed load.
  // Removing Big at the end of each round lets the next round load it again.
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
  // Turns the totals into microseconds per channel per round. For example, 40000 us of loading
  // over 10 rounds and 200 channels gives 20 us.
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
