// The query of one qvlsim instrument on a pseudo-terminal as a user might write it with
// python3-serial, for comparison with the direct termios query and the READ through the
// router that bench_path measures.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/bench_lab.h"

namespace {

const char *kScript = "port 2\nreply \"P\\r\\n\" \"+0123.45 g\\r\\n\"\n";

void PySerial(benchmark::State &state) {
  qvl::test::Instruments sim(kScript);
  std::string script = QVL_SOURCE_DIR "/bench/serial/pyserial_query.py";
  const int n = 500;
  for (auto _ : state) {
    std::string out, err;
    int rc = qvl::test::run({"/usr/bin/python3", script, sim.dir.file("COM2"), std::to_string(n)}, "", out, err);
    if (rc != 0) {
      state.SkipWithError(("python3-serial query failed: " + err).c_str());
      break;
    }
    state.SetIterationTime(std::atof(out.c_str()) / n);
  }
}
BENCHMARK(PySerial)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
