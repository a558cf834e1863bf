// READ of an on-demand serial channel, side by side against one qvlsim instrument on a
// pseudo-terminal: through the client API, router and serqvl; the same query done
// directly with termios (the floor); with python3-serial; and with the Python package
// beside the C API. Then the CPU serqvl uses
// while ten background modules poll.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/support/bench_lab.h"
#include "qvl/qvlroute.h"
#include "tests/support/process.h"

namespace {

using qvl::test::Process;
using qvl::test::RouterFixture;
using qvl::test::ScratchDir;

std::string binDir() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// qvlsim on a scratch ports directory; returns once its ports are linked.
struct Sim {
  explicit Sim(const std::string &script) {
    dir.write("lab.sim", script);
    std::string fifo = dir.file("ready");
    mkfifo(fifo.c_str(), 0600);
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    process = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/qvlsim", "--ports", dir.path(), dir.file("lab.sim")}, fifo,
        dir.file("sim.log"));
    fcntl(fd, F_SETFL, 0);
    char ch;
    while (read(fd, &ch, 1) == 1 && ch != '\n') {
    }
    close(fd);
    setenv("QVL_PORTS", dir.path().c_str(), 1);
  }
  ScratchDir dir;
  std::unique_ptr<Process> process;
};

const char *kScript = "port 2\nreply \"P\\r\\n\" \"+0123.45 g\\r\\n\"\n";
const char *kQvd = "[COMMUNICATIONS]\nPORT=2\nBAUD=9600\nstopbits=1\n[MODULE]\ntimeout=1000\npersistence=0\n"
                   "[Message0]\nname=none\n[Message1]\nname=weight\nprompt=P\\C(13)\\C(10)\n"
                   "parse=\\E(0)\" \"\\S\"\\C(013)\\C(010)\"\n[chan0]\nMessage=1\nmode=1\nname=Weight\n";

void ReadThroughQvl(benchmark::State &state) {
  Sim sim(kScript);
  sim.dir.write("balance.qvd", kQvd);
  setenv("QVL_BUILD_DIR", std::filesystem::path(binDir()).parent_path().c_str(), 1);
  RouterFixture router("[Device3]\nProgram=" + binDir() + "/serqvl\nModule0=Balance\n[SERQVL.Balance]\nQVDFile=" +
                       sim.dir.file("balance.qvd") + "\n");
  if (qvl::test::ask(router.socket(), 3, "READ Weight") != "+0123.45")
    state.SkipWithError("the device does not answer");
  for (auto _ : state) {
    // Persistence 0 and 1 ms apart at least: every READ is a full exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = std::chrono::steady_clock::now();
    std::string reply = qvl::test::ask(router.socket(), 3, state.range(0) ? "READ Weight" : "REPORT");
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (reply != (state.range(0) ? "+0123.45" : "0"))
      state.SkipWithError(("unexpected reply " + reply).c_str());
  }
}
// Argument 0: REPORT, the same road without the instrument (what the router and the
// client API cost); 1: READ of the balance's weight.
BENCHMARK(ReadThroughQvl)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The mean seconds of n READs of the balance through the C API on one connection, each
// at least 1 ms after the last (as the Python side does it); negative on failure.
double cApiRead(const std::string &socket, int n) {
  ::setenv("QVL_ROUTER", socket.c_str(), 1);
  uint16_t handle = 0;
  if (OpenQVLInterface(&handle) != 0)
    return -1;
  double total = 0;
  for (int i = 0; i < n && total >= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = std::chrono::steady_clock::now();
    char reply[QVL_ROUTE_MAX_TEXT + 1];
    int16_t from = 0, outcome = -1;
    int16_t rc = SendQVLCommand(handle, 3, "READ Weight", 1);
    if (rc == 0)
      rc = WaitQVLReply(handle, 10000);
    if (rc == 0)
      rc = GetQVLReplyOutcome(handle, &from, reply, sizeof reply, &outcome);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0 || outcome != 0 || std::string(reply) != "+0123.45")
      total = -1;
  }
  CloseQVLInterface(handle);
  return total < 0 ? -1 : total / n;
}

// The Python package's dev.read of the same channel, beside the C API, in one lab: the
// iteration time is Python's; the counters give both and their ratio.
void PythonReadBesideC(benchmark::State &state) {
  Sim sim(kScript);
  sim.dir.write("balance.qvd", kQvd);
  RouterFixture router("[Device3]\nProgram=" + binDir() + "/serqvl\nModule0=Balance\n[SERQVL.Balance]\nQVDFile=" +
                       sim.dir.file("balance.qvd") + "\n");
  std::filesystem::path here = std::filesystem::path(QVL_SOURCE_DIR) / "bench" / "serial";
  const int n = 300;
  for (auto _ : state) {
    double c = cApiRead(router.socket(), n);
    std::string out, err;
    int rc = qvl::test::run({"/usr/bin/python3", (here / "qvl_read.py").string(), router.socket(), "3", "Weight",
                             std::to_string(n)},
                            "", out, err, {"PYTHONPATH=" + std::string(QVL_SOURCE_DIR) + "/python"});
    double python = std::atof(out.c_str());
    if (c <= 0 || rc != 0 || python <= 0) {
      state.SkipWithError(("read failed: " + err).c_str());
      break;
    }
    state.SetIterationTime(python);
    state.counters["c_api_us"] = c * 1e6;
    state.counters["python_us"] = python * 1e6;
    state.counters["python_over_c"] = python / c;
  }
}
BENCHMARK(PythonReadBesideC)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

void DirectTermios(benchmark::State &state) {
  Sim sim(kScript);
  int fd = open(sim.dir.file("COM2").c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  for (auto _ : state) {
    (void)!write(fd, "P\r\n", 3);
    std::string got;
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0)
        break;
      char buffer[64];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0)
        break;
      got.append(buffer, static_cast<size_t>(n));
    }
    if (got != "+0123.45 g\r\n")
      state.SkipWithError("bad reply");
  }
  close(fd);
}
BENCHMARK(DirectTermios)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void PySerial(benchmark::State &state) {
  Sim sim(kScript);
  std::string script = std::string(QVL_SOURCE_DIR) + "/bench/serial/pyserial_query.py";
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

pid_t childOf(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  pid_t pid = 0;
  children >> pid;
  return pid;
}

// Ten background modules, two to a port, each polling a select and a two-value reply.
void SerqvlCpuWhileTenModulesPoll(benchmark::State &state) {
  std::string script;
  for (int port = 2; port < 7; ++port)
    script += "port " + std::to_string(port) + "\nsilent \"S\\r\"\nreply \"T?\\r\" \"21.{count},18.5\\r\"\n";
  Sim sim(script);
  std::string ini = "[Device3]\nProgram=" + binDir() + "/serqvl\n";
  for (int m = 0; m < 10; ++m) {
    std::string name = "Poll" + std::to_string(m);
    sim.dir.write(name + ".qvd", "[COMMUNICATIONS]\nPORT=" + std::to_string(2 + m / 2) +
                                     "\nBAUD=9600\nstopbits=1\n[MODULE]\nreadmode=1\ntimeout=200\n"
                                     "[Message0]\nname=none\n[Message1]\nname=s\nprompt=S\\C(13)\n"
                                     "[Message2]\nname=t\nprompt=T?\\C(13)\nparse=\\E(0)\",\" \\I1 \\E(1)\"\\C(013)\"\n"
                                     "[chan0]\nMessage=2\nmode=1\n[chan1]\nMessage=2\nmode=1\n");
    ini += "Module" + std::to_string(m) + "=" + name + "\n";
  }
  for (int m = 0; m < 10; ++m)
    ini += "[SERQVL.Poll" + std::to_string(m) + "]\nQVDFile=" + sim.dir.file("Poll" + std::to_string(m) + ".qvd") + "\n";
  RouterFixture router(ini);
  qvl::test::ask(router.socket(), 3, "DHW");
  pid_t serqvl = childOf(router.process().pid());
  long hz = sysconf(_SC_CLK_TCK);
  for (auto _ : state) {
    long before = qvl::bench::cpuTicks(serqvl);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long used = qvl::bench::cpuTicks(serqvl) - before;
    state.counters["cpu_percent_of_one_core"] = 100.0 * static_cast<double>(used) / static_cast<double>(hz) / seconds;
    state.SetIterationTime(seconds);
  }
  std::string reply = qvl::test::ask(router.socket(), 3, "READ 30000");
  state.SetLabel("READ 30000 -> " + reply);
}
BENCHMARK(SerqvlCpuWhileTenModulesPoll)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
