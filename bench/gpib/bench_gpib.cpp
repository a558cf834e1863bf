// A 4000-byte data write and read through libieeelink and tkgpibd on the simulated bus,
// against the same transfers done in-process on the simulated chip (the floor), in one
// run. The closing lines give the ratios; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include "bench/support/goal_line.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ieeedrv/driver.h"
#include "ieeedrv/sim_bus.h"
#include "ieeedrv/sim_tms9914.h"
#include "qvl/ieeelink.h"
#include "tests/support/tkgpibd.h"

namespace {

using namespace qvl::gpib;

// Every write and read below checks the returned count against kBytes, and the query's count is
// the same 4000.
constexpr int kBytes = 4000;
const std::string kQuery = "BLOCK? 4000\n";

// The in-process floor: the driver object on the simulated chip.
class InProcess {
public:
  // The members are built in declaration order (bus_, chip_, driver_), so the chip gets a
  // constructed bus and the driver a constructed chip. The bus is populated before load() runs.
  InProcess() : chip_(bus_), driver_(chip_) {
    populateStandardBus(bus_);
    driver_.load();
  }
  uint16_t commands(std::vector<uint8_t> bytes) { return call(kOpWriteCommands, bytes, 0); }
  uint16_t write(const std::string &text) { return call(kOpWriteData, std::vector<uint8_t>(text.begin(), text.end()), 0); }
  uint16_t read(uint16_t count) { return call(kOpReadData, {}, count); }

private:
  // The request is a 4-byte header (op, a zero byte, count low, count high) followed by the
  // payload when the op sends. For example, 4000 = 0x0FA0 gives the header bytes op, 0, 0xA0,
  // 0x0F. The count is 16 bits, so a payload longer than 65535 bytes would wrap in the header.
  uint16_t call(uint16_t op, const std::vector<uint8_t> &bytes, uint16_t readCount) {
    bool sends = op == kOpWriteCommands || op == kOpWriteData;
    auto count = static_cast<uint16_t>(sends ? bytes.size() : readCount);
    request_.assign({static_cast<uint8_t>(op), 0, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
    request_.insert(request_.end(), bytes.begin(), bytes.end());
    // For reads the reply has room for the header plus count data bytes, and it is zeroed first.
    // The driver's count comes back little-endian in bytes 2 and 3.
    reply_.assign(4 + (sends ? 0 : count), 0);
    driver_.deviceIoControl(kIoctlRequest, request_, reply_);
    return static_cast<uint16_t>(reply_[2] | reply_[3] << 8);
  }
  SimBus bus_;
  SimTms9914 chip_;
  Driver driver_;
  // These are kept between calls, so each call reassigns them rather than building new vectors
  // inside the timed loop.
  std::vector<uint8_t> request_, reply_;
};

void BM_Write4000_InProcess(benchmark::State &state) {
  InProcess p;
  // In IEEE 488 terms, 0x3F unlistens every device and 0x20 plus an address makes that device a
  // listener. This is done once, so every timed write goes to the same listener.
  p.commands({0x3F, 0x20 + kSimListenerAddress});
  std::string data(kBytes, 'x');
  for (auto _ : state)
    if (p.write(data) != kBytes)
      state.SkipWithError("short write");
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Read4000_InProcess(benchmark::State &state) {
  InProcess p;
  for (auto _ : state) {
    // Each iteration addresses the talker to listen, sends the query, then addresses it to talk
    // (0x40 plus the address) before reading. The timed work therefore includes the command and
    // query bytes, while SetBytesProcessed counts only the 4000 data bytes.
    p.commands({0x3F, 0x20 + kSimTalkerAddress});
    p.write(kQuery);
    p.commands({0x3F, 0x40 + kSimTalkerAddress});
    if (p.read(kBytes) != kBytes)
      state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_Write4000_Daemon(benchmark::State &state) {
  // The library calls reach the daemon named by QVL_GPIB_DRIVER, which main sets before any
  // benchmark runs.
  int16_t slot = GPIBOpen();
  const uint8_t listen[] = {0x3F, 0x20 + kSimListenerAddress};
  GPIBWriteCom(listen, 2);
  std::string data(kBytes, 'x');
  for (auto _ : state)
    if (GPIBWriteDat(reinterpret_cast<const uint8_t *>(data.data()), kBytes) != kBytes)
      state.SkipWithError("short write");
  state.SetBytesProcessed(state.iterations() * kBytes);
  GPIBClose(slot);
}

void BM_Read4000_Daemon(benchmark::State &state) {
  int16_t slot = GPIBOpen();
  const uint8_t listen[] = {0x3F, 0x20 + kSimTalkerAddress};
  const uint8_t talk[] = {0x3F, 0x40 + kSimTalkerAddress};
  std::vector<uint8_t> buf(kBytes);
  // This is the same sequence as the in-process read, step for step, so the two times can be
  // compared as a ratio.
  for (auto _ : state) {
    GPIBWriteCom(listen, 2);
    GPIBWriteDat(reinterpret_cast<const uint8_t *>(kQuery.data()), static_cast<int16_t>(kQuery.size()));
    GPIBWriteCom(talk, 2);
    if (GPIBReadDat(buf.data(), kBytes) != kBytes)
      state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  GPIBClose(slot);
}

// One request with next to no work: the cost of a round trip to the daemon.
void BM_StatusRead_Daemon(benchmark::State &state) {
  // The loop times a round trip to the daemon with almost no work in it, the base cost under the
  // daemon transfers.
  int16_t slot = GPIBOpen();
  for (auto _ : state)
    benchmark::DoNotOptimize(GPIBCompCode());
  GPIBClose(slot);
}

// Wall-clock time is used because tkgpibd works in another process, and this process's CPU time
// would leave that work out.
BENCHMARK(BM_StatusRead_Daemon)->UseRealTime();
BENCHMARK(BM_Write4000_InProcess)->UseRealTime();
BENCHMARK(BM_Write4000_Daemon)->UseRealTime();
BENCHMARK(BM_Read4000_InProcess)->UseRealTime();
BENCHMARK(BM_Read4000_Daemon)->UseRealTime();

// Keeps each benchmark's time per iteration for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Colours only on a terminal: piped, the lines stay plain text.
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  // Only per-iteration runs are kept, not the aggregate rows. The key is the function name, such
  // as BM_Write4000_InProcess, which is how main builds its lookups.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        perIteration[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The daemon starts after benchmark::Initialize and before any benchmark, and the environment
  // variable must be set before the first GPIBOpen.
  qvl::test::Tkgpibd daemon; // the library calls go to it
  if (!daemon.ready()) {
    std::fprintf(stderr, "bench_gpib: tkgpibd did not start\n");
    return 1;
  }
  ::setenv("QVL_GPIB_DRIVER", daemon.socket().c_str(), 1);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // If either side of a pair was filtered out of the run, no line is printed for it. For example,
  // 3.0 ms through the daemon against 2.0 ms in process gives 1.50, exactly at the goal.
  for (const char *what : {"Write4000", "Read4000"}) {
    std::string floor = std::string("BM_") + what + "_InProcess", via = std::string("BM_") + what + "_Daemon";
    if (reporter.perIteration.count(floor) && reporter.perIteration.count(via))
      std::printf("%s through libieeelink and tkgpibd: %.2fx the in-process floor\n%s\n", what,
                  reporter.perIteration[via] / reporter.perIteration[floor],
                  qvl::bench::goalLine(std::string("gpib_") + what + "_over_in_process",
                                       reporter.perIteration[via] / reporter.perIteration[floor], "<=", 1.5)
                      .c_str());
  }
  return 0;
}
