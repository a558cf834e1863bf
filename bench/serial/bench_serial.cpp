// The query of one qvlsim instrument on a pseudo-terminal as a user might write it with
// python3-serial, for comparison with the direct termios query and the READ through the
// router that bench_path measures; and the Python package's dev.read of the same
// channel through the router beside the C interface's READ, in one lab.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

const char *kQvd = "[COMMUNICATIONS]\nPORT=2\nBAUD=9600\nstopbits=1\n[MODULE]\ntimeout=1000\npersistence=0\n"
                   "[Message0]\nname=none\n[Message1]\nname=weight\nprompt=P\\C(13)\\C(10)\n"
                   "parse=\\E(0)\" \"\\S\"\\C(013)\\C(010)\"\n[chan0]\nMessage=1\nmode=1\nname=Weight\n";

// READ Weight through the router, 1 ms apart, from Python (qvl_read.py, one connection
// kept) and from the C interface (one Session kept), in turns of 300 each: the median
// of each side's medians. The iteration time is Python's; the counters give both and
// their ratio, which is also a goal line of the summary.
void PythonReadBesideC(benchmark::State &state) {
  qvl::test::Instruments sim(kScript);
  if (!sim.ready()) {
    state.SkipWithError("qvlsim did not start");
    return;
  }
  sim.dir.write("balance.qvd", kQvd);
  qvl::test::RouterFixture router("[Device3]\nProgram=" + qvl::bench::binDir() +
                                  "/serqvl\nModule0=Balance\n[SERQVL.Balance]\nQVDFile=" + sim.dir.file("balance.qvd") +
                                  "\n");
  const int n = 300, turns = 3;
  std::string socket = router.socket();
  for (auto _ : state) {
    std::vector<double> c, python;
    qvl::bench::Session session;
    for (int turn = 0; turn < turns; ++turn) {
      std::vector<double> latencies = qvl::bench::timed(n, 1000, [&] {
        std::string reply;
        return session.ask(3, "READ Weight", &reply) && reply == "+0123.45";
      });
      std::string out, err;
      int rc = qvl::test::run({"/usr/bin/python3", QVL_SOURCE_DIR "/bench/serial/qvl_read.py", socket, "3", "Weight",
                               std::to_string(n)},
                              "", out, err, {"PYTHONPATH=" QVL_SOURCE_DIR "/python"});
      double median = 0;
      std::istringstream(out) >> median;
      if (latencies.size() != static_cast<size_t>(n) || rc != 0 || median <= 0) {
        state.SkipWithError(("READ failed: " + err).c_str());
        return;
      }
      c.push_back(qvl::bench::over(latencies).p50);
      python.push_back(median);
    }
    std::sort(c.begin(), c.end());
    std::sort(python.begin(), python.end());
    double cUs = c[turns / 2], pythonUs = python[turns / 2];
    state.SetIterationTime(pythonUs / 1e6);
    state.counters["c_api_p50_us"] = cUs;
    state.counters["python_p50_us"] = pythonUs;
    state.counters["python_over_c"] = pythonUs / cUs;
    std::printf("%s\n", qvl::bench::goalLine("python_read_over_c_read", pythonUs / cUs, "<=", 1.5).c_str());
  }
}
BENCHMARK(PythonReadBesideC)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
