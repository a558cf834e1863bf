// How cost grows: each measure at two sizes, with the cost per device, client or
// channel, so that the growth can be seen.
//   - devices with ten modules each: start-up, a REPORT round trip, idle processor time;
//   - clients, each its own process and connection, sending REPORT back to back;
//   - READ of a channel range;
//   - a setup load through the setup library, DEF and rep sent together for each
//     channel, against the round trip of one DEFINE.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_lab.h"
#include "qvl/qvlroute.h"
#include "qvl/qvslib.h"

namespace {

using namespace qvl::bench;


// A bank of 100 local channels (no port): what a module with many channels costs
// without an instrument's time in it.
std::string bankQvd() {
  std::string s = "[COMMUNICATIONS]\nPORT=0\n[MODULE]\n[Message0]\nname=none\n[Message1]\nname=none\n";
  for (int c = 0; c < 100; ++c)
    s += "[chan" + std::to_string(c) + "]\nMessage=1\nmode=5\n";
  return s;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return 0;
}

void devices(int n) {
  std::string ini;
  for (int d = 1; d <= n; ++d) {
    ini += "[Device" + std::to_string(d) + "]\n";
    for (int m = 1; m <= 10; ++m)
      ini += "Module" + std::to_string(m) + "=Monitor\n";
  }
  RouterFixture router(ini);
  Session s;
  std::vector<double> starts;
  for (int d = 1; d <= n; ++d) {
    auto t0 = Clock::now();
    if (!s.ask(d, "REPORT"))
      std::fprintf(stderr, "device %d does not answer\n", d);
    starts.push_back(micros(Clock::now() - t0));
  }
  int d = 0;
  Figures round = over(timed(3000, 0, [&] { return s.ask(1 + (d++ % n), "REPORT"); }));
  std::vector<pid_t> pids = router.devices();
  pids.push_back(router.pid());
  long long before = 0, after = 0;
  for (pid_t p : pids)
    before += cpuNanos(p);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (pid_t p : pids)
    after += cpuNanos(p);
  double idle = 100.0 * static_cast<double>(after - before) / 1e3 / micros(Clock::now() - t0);
  long rss = 0;
  for (pid_t p : router.devices())
    rss += residentKiB(p);
  Figures start = over(starts);
  std::printf("%3d devices x 10 modules: start-up p50 %6.0f us, REPORT rotating over all p50 %6.1f us p99 %7.1f us, "
              "idle %.3f %% of a core in all, %ld KiB resident per device\n",
              n, start.p50, round.p50, round.p99, idle, rss / n);
}

void clients(int n, int each, const RouterFixture &router) {
  long long routerBefore = cpuNanos(router.pid()), deviceBefore = cpuNanos(router.firstDevice());
  ClientRun run = reportClients(n, each);
  std::vector<double> &all = run.latencies;
  Figures f = summarise(all, run.seconds);
  Figures c = over(run.connectMicros);
  double commands = static_cast<double>(std::max<size_t>(all.size(), 1));
  std::printf("%3d clients x %d REPORT: connect p50 %7.1f us, round trip p50 %7.1f us p99 %8.1f us, "
              "%6.0f commands/s in all (%.0f per client); processor time per command: router %.1f us, "
              "device %.1f us\n",
              n, each, c.p50, f.p50, f.p99, f.perSecond, f.perSecond / n,
              static_cast<double>(cpuNanos(router.pid()) - routerBefore) / 1e3 / commands,
              static_cast<double>(cpuNanos(router.firstDevice()) - deviceBefore) / 1e3 / commands);
}

// The two sizes taken in turn, so that both meet the same load on the machine.
void readRange(Session &s) {
  const int sizes[2] = {10, 100};
  std::string reply;
  std::vector<Figures> f = interleaved(2000, 0, {[&] { return s.ask(3, "READ 30000-30009", &reply); },
                                                 [&] { return s.ask(3, "READ 30000-30099", &reply); }});
  for (int i = 0; i < 2; ++i)
    std::printf("READ of %3d channels: p50 %7.1f us p99 %7.1f us, %.2f us per channel\n", sizes[i], f[i].p50,
                f[i].p99, f[i].p50 / sizes[i]);
  std::printf("each further channel: %.2f us\n", (f[1].p50 - f[0].p50) / (sizes[1] - sizes[0]));
}

// The setup library's load of a file of the given channels, per channel; define is the
// p50 of one DEFINE round trip taken just before each load, under the same conditions.
double setupLoad(Session &s, const std::filesystem::path &dir, int channels, double &define, double &own) {
  std::string name = "Load" + std::to_string(channels);
  {
    std::ofstream setup(dir / (name + ".qvs"), std::ios::binary);
    setup << "F 01 QVSLIB 6.00\r\nD " << channels << " channels\r\n";
    for (int i = 0; i < channels; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "A 3%04d N=M%d E=1 U=u\r\n", i, i);
      setup << line;
    }
  }
  char loaded[13];
  double total = 0, defines = 0;
  own = 0;
  const int rounds = channels >= 1000 ? 3 : 10;
  for (int r = 0; r < rounds; ++r) {
    defines += over(timed(500, 0, [&] { return s.ask(3, "DEF 30000 N=M0 E=1 U=u"); })).p50;
    auto t0 = Clock::now();
    double used = processorMicros();
    if (int rc = QVSLoadSetup((dir / (name + ".qvs")).c_str(), loaded, 0); rc != QVS_LOADED) {
      std::fprintf(stderr, "loading %s failed: %d\n", name.c_str(), rc);
      return -1;
    }
    total += micros(Clock::now() - t0);
    own += processorMicros() - used;
    QVSRequestPartitioningMode();
    QVSModifyLoadedSetupList(name.c_str(), QVS_REMOVE);
    QVSReleasePartitioningMode();
  }
  define = defines / rounds;
  own = own / rounds / channels;
  return total / rounds / channels;
}

} // namespace

int main() {
  std::printf("devices (each 10 Monitor modules, 200 channels)\n");
  devices(3);
  devices(30);

  std::string ini = "[Device3]\n";
  for (int m = 0; m < 20; ++m)
    ini += "Module" + std::to_string(m) + "=Bank\n";
  RouterFixture router(ini);
  std::ofstream(router.dir().file("bank.qvd")) << bankQvd();
  std::ofstream(router.dir().file("QVL.INI"), std::ios::app) << "[SERQVL.Bank]\nQVDFile=" << router.dir().file("bank.qvd")
                                                            << "\n";
  Session s;
  for (int c = 0; c < 100; ++c)
    s.ask(3, ("WRITE 300" + std::string(c < 10 ? "0" : "") + std::to_string(c) + " 7").c_str());

  std::printf("\nclients, each its own process and connection\n");
  clients(32, 300, router);
  clients(256, 40, router);

  std::printf("\nREAD of a channel range (local channels, no instrument)\n");
  timed(2000, 0, [&] { return s.ask(3, "REPORT"); }); // warm again after the many clients
  readRange(s);

  std::printf("\nsetup load through the setup library (DEF and rep together per channel)\n");
  std::string shm = "/qvslib-bench-" + std::to_string(::getpid());
  ::setenv("QVL_SETUP_SHM", shm.c_str(), 1);
  Figures define = over(timed(2000, 0, [&] { return s.ask(3, "DEF 30000 N=M0 E=1 U=u"); }));
  std::printf("one DEFINE round trip: p50 %.1f us p99 %.1f us\n", define.p50, define.p99);
  // What the setup library sends for each channel, without the library: DEF of each
  // channel in turn (no reply) and rep, until rep's reply.
  uint16_t raw = 0;
  OpenQVLInterface(&raw);
  int channel = 0;
  Figures pair = over(timed(2000, 0, [&] {
    char text[64];
    int16_t from = 0;
    std::snprintf(text, sizeof text, "DEF 3%04d N=M%d E=1 U=u", channel, channel);
    ++channel;
    return SendQVLCommand(raw, 3, text, 0) == 0 && SendQVLCommand(raw, 3, "rep", 1) == 0 &&
           WaitQVLReply(raw, 5000) == 0 && GetQVLReply(raw, &from, text, sizeof text, 0) == 0;
  }));
  CloseQVLInterface(raw);
  std::printf("DEF of each of 2000 channels (no reply) and rep sent together, until rep's reply: p50 %.1f us "
              "p99 %.1f us\n",
              pair.p50, pair.p99);
  double define200 = 0, define2000 = 0, own200 = 0, own2000 = 0;
  double per200 = setupLoad(s, router.dir().path(), 200, define200, own200),
         per2000 = setupLoad(s, router.dir().path(), 2000, define2000, own2000);
  std::printf("load of  200 channels: %.1f us per channel (DEFINE round trip beside it %.1f us; the loading "
              "process's own processor time %.1f us)\n",
              per200, define200, own200);
  std::printf("load of 2000 channels: %.1f us per channel (DEFINE round trip beside it %.1f us; the loading "
              "process's own processor time %.1f us)\n",
              per2000, define2000, own2000);
  ::shm_unlink(shm.c_str());
  goal("setup_load_2000_per_channel_over_define", per2000 / define2000, "<=", 1.5);
  printGoals();
  return 0;
}
