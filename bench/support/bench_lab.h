// What the end-to-end benchmarks share besides the harness of the tests (the router
// fixture, the qvlsim lab, tkgpibd): latency figures taken the same way on every side,
// the processor time a process has used, and the goal lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/goal_line.h"
#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::bench {

using test::Instruments;
using test::RouterFixture;

// The directory of the build's programs (where the benchmark programs are too).
std::string binDir();

// User and system time of a process, in clock ticks.
long cpuTicks(pid_t pid);
// Time every thread of a process has run, in nanoseconds (the scheduler's count, fine
// enough for a process that runs a few microseconds a second).
long long cpuNanos(pid_t pid);

using Clock = std::chrono::steady_clock;
double micros(Clock::duration d);

struct Figures {
  double p50 = 0, p99 = 0, perSecond = 0;
  size_t count = 0;
};
Figures summarise(std::vector<double> latencies, double seconds);
// Figures of latencies taken one after another (per second: calls per second of their
// own time).
Figures over(std::vector<double> latencies);

void pauseMicros(int us);
// Spins, busy and never idle, until the millisecond count moves on.
void nextMillisecond();

// Runs one(), count times: back to back when gapUs is 0; with an idle gap of gapUs
// before each when it is positive; when it is negative, back to back but each call
// begun in a fresh millisecond (the client spins into it). The latency of each call, in
// microseconds; stops at the first call that fails (returns false).
template <typename One> std::vector<double> timed(int count, int gapUs, One one) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (gapUs > 0)
      pauseMicros(gapUs);
    else if (gapUs < 0)
      nextMillisecond();
    auto t0 = Clock::now();
    if (!one())
      break;
    latencies.push_back(micros(Clock::now() - t0));
  }
  return latencies;
}

// The compared calls taken in turn, one of each per round, each paced as timed() does:
// so a machine whose load comes and goes weighs on every side of a comparison alike.
std::vector<Figures> interleaved(int rounds, int gapUs, const std::vector<std::function<bool()>> &calls);

// The compared calls back to back, perTurn calls of one before the next one's turn, so
// many rounds: for each call the figures of its turns in the fast place (those whose
// p50 is at most twice that of its best turn), and beside them (allCalls) the figures
// of all its calls. On a virtual machine a pair of processes that talk back to back
// settles for a while either where a round trip takes a few microseconds or where it
// takes tens (both processors halting between the calls), and which one a side meets is
// a toss that has nothing to do with its code.
std::vector<Figures> fastTurns(int rounds, int perTurn, const std::vector<std::function<bool()>> &calls,
                               std::vector<Figures> *allCalls = nullptr);

// One client connection of the router interface, opened once and kept, as
// applications do. ask() sends a command and waits for its reply.
// How a client reaches its device: straight over the link the router brokers (what
// libqvlroute does by default), or every command through the router
// (QVL_ROUTE_LINKS=0).
enum class Path { Linked, Routed };

class Session {
public:
  explicit Session(Path path = Path::Linked);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  bool open() const { return open_; }
  bool ask(int device, const char *line, std::string *reply = nullptr);

private:
  uint16_t handle_ = 0;
  bool open_ = false;
};

// Prints one table row: name, p50, p99, per second.
void row(const std::string &name, const Figures &f);
void header(const std::string &title);

// Records a goal; printGoals() prints them all, one line each:
//   ratio: NAME VALUE goal OP TARGET met|missed
// op is "<=", "<" or ">=".
void goal(const std::string &name, double value, const std::string &op, double target);
void printGoals();

// User and system time this process has used, in microseconds.
double processorMicros();

// n client processes, each with its own connection, each sending REPORT to device 3
// `each` times back to back. Every latency of every client, each client's connection
// set-up and processor time (microseconds), and the time from the first client's start
// to the last one's end (seconds).
struct ClientRun {
  std::vector<double> latencies, connectMicros, processorMicros;
  double seconds = 0;
};
ClientRun reportClients(int n, int each, Path path = Path::Linked);

} // namespace qvl::bench
