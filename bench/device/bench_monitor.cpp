// The cost of the monitor work: one background scan step, and an AREAD of an input that
// 20 monitors watch beside a plain READ of the same input in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "device/channels/channel_device.h"
#include "device/channels/modules.h"
#include "device/channels/values.h"
#include "device/device.h"
#include "device/host/background.h"
#include "device/interp/interpreter.h"
#include "device/monitor/monitor.h"

namespace {

using namespace qvl::dev;

// An input that always reads 42, through value formatting as instrument types do.
int16_t gaugeCreate(ChannelDevice &, const ModuleType &, uint16_t, ChannelRecord *r) {
  if (r != nullptr) {
    r->permitted = 0;
    r->enabled = '1';
    r->mode = 'G';
  }
  return 0;
}
int16_t gaugeDescribe(ChannelDevice &, const ModuleType &, uint16_t, std::string &text) {
  text += "XR E01 MG N U";
  return 0;
}
int16_t gaugeConfigure(ChannelDevice &, const ModuleType &, uint16_t, ChannelRecord &r, uint16_t mask) {
  if (mask & attr::E)
    r.enabled = '1';
  return 0;
}
int16_t gaugeRead(ChannelDevice &, const ModuleType &, uint16_t, ChannelRecord &, ReadValue &value, uint16_t) {
  value.setNumber(42.0);
  return 0;
}

ModuleType gauge() {
  ModuleType t;
  t.name = "Gauge";
  t.channels = 5;
  t.code = 0x0201;
  t.ops.create = gaugeCreate;
  t.ops.describe = gaugeDescribe;
  t.ops.configure = gaugeConfigure;
  t.ops.read = gaugeRead;
  return t;
}

// Device 3: the gauge in slot 1, 20 monitors on its channel 100 in slot 4, of every
// kind; some trip on 42 and stay tripped, so AREAD marks them on every read.
struct Plant {
  qvl::FakeClock clock;
  Device device{clock};
  Plant() {
    startChannels(device.core());
    device.core().prefix = "3";
    device.core().moduleList[1] = "Gauge";
    device.core().moduleList[4] = "Monitor";
    startModuleTable(device.core(), {}, {monitorType(), gauge()}, "bench");
    const char *kinds[] = {"T=H S=10 O=5", "T=L S=10 O=15", "T=O S=50 O=40", "T=H S=100 O=90"};
    for (int i = 0; i < 20; ++i) {
      std::string channel = std::to_string(30400 + i);
      run("DEFINE " + channel + " " + kinds[i % 4] + " C=30100 E=1 R=0");
    }
  }
  void run(const std::string &line) { executeLine(device.core(), line); }
};

void PlainRead(benchmark::State &state) {
  Plant plant;
  for (auto _ : state) {
    plant.run("READ 30100");
    benchmark::DoNotOptimize(plant.device.core().reply.text().data());
  }
}
BENCHMARK(PlainRead);

void AlarmReadOf20Monitors(benchmark::State &state) {
  Plant plant;
  for (auto _ : state) {
    plant.run("AREAD 30100");
    benchmark::DoNotOptimize(plant.device.core().reply.text().data());
  }
}
BENCHMARK(AlarmReadOf20Monitors);

// Both in one run, so the ratio compares like with like.
void AlarmReadOverPlainRead(benchmark::State &state) {
  Plant plant;
  using clock = std::chrono::steady_clock;
  clock::duration plain{}, alarm{};
  for (auto _ : state) {
    auto t0 = clock::now();
    plant.run("READ 30100");
    auto t1 = clock::now();
    plant.run("AREAD 30100");
    auto t2 = clock::now();
    plain += t1 - t0;
    alarm += t2 - t1;
  }
  state.counters["aread_over_read"] =
      static_cast<double>(alarm.count()) / static_cast<double>(plain.count() > 0 ? plain.count() : 1);
}
BENCHMARK(AlarmReadOverPlainRead);

void ScanStep(benchmark::State &state) {
  Plant plant;
  for (auto _ : state)
    backgroundPass(plant.device);
}
BENCHMARK(ScanStep);

} // namespace

BENCHMARK_MAIN();
