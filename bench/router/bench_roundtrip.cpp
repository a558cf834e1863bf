// Round trip of REPORT from clients through the router to serqvl and back, beside a
// plain Unix-socket echo pair measured in the same run (the floor for one hop), and the
// processor time an idle router and device use.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_lab.h"
#include "qvl/qvlroute.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to microseconds as a double, so fractions such as 2.5 us are
// kept.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double p50, p99, perSecond;
};

// Sorts the caller's vector in place, then takes each percentile at index floor(q × (n−1)). With
// 100 latencies, p50 is element 49 and p99 is element 98 (0.99 × 99 = 98.01). Per second is the
// count divided by the wall time passed in.
Figures summarise(std::vector<double> &latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  return {at(0.50), at(0.99), static_cast<double>(latencies.size()) / seconds};
}

// Opens its own connection and times each REPORT from the send to the fetched reply. The first
// reply that cannot be fetched ends the loop, so the vector may hold fewer than count values.
std::vector<double> clientRun(int count) {
  uint16_t handle = 0;
  std::vector<double> lat;
  if (OpenQVLInterface(&handle) != 0)
    return lat;
  char reply[512];
  int16_t device = 0;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    SendQVLCommand(handle, 3, "REPORT", 1);
    WaitQVLReply(handle, 5000);
    if (GetQVLReply(handle, &device, reply, sizeof reply, 0) != 0)
      break;
    lat.push_back(micros(Clock::now() - t0));
  }
  CloseQVLInterface(handle);
  return lat;
}

// Several clients at once, each its own process (each with its own connection).
Figures clients(int n, int each) {
  std::vector<int> pipes;
  std::vector<pid_t> kids;
  // The clock starts before the first fork, so per second also covers process start-up and
  // connection set-up. For example, 8 × 5000 = 40000 latencies over 0.8 s gives 50000 per second.
  auto start = Clock::now();
  for (int c = 0; c < n; ++c) {
    int fds[2];
    if (::pipe(fds) != 0)
      std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::vector<double> lat = clientRun(each);
      // The child sends its latencies as raw doubles, and the parent reads them back one double at
      // a time until the pipe closes.
      size_t bytes = lat.size() * sizeof(double);
      const char *p = reinterpret_cast<const char *>(lat.data());
      while (bytes > 0) {
        ssize_t w = ::write(fds[1], p, bytes);
        if (w <= 0)
          break;
        p += w;
        bytes -= static_cast<size_t>(w);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    pipes.push_back(fds[0]);
    kids.push_back(pid);
  }
  std::vector<double> all;
  for (int fd : pipes) {
    double v;
    while (::read(fd, &v, sizeof v) == sizeof v)
      all.push_back(v);
    ::close(fd);
  }
  for (pid_t k : kids)
    ::waitpid(k, nullptr, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summarise(all, seconds);
}

Figures echoFloor(int count) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    std::exit(1);
  // The echo thread writes back whatever it reads, in pieces of up to 64 bytes, until its read
  // returns 0 or fails.
  std::thread echo([fd = sv[1]] {
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      if (::write(fd, buf, static_cast<size_t>(n)) != n)
        break;
  });
  std::vector<double> lat;
  char buf[32] = "REPORT frame of some bytes....";
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    if (::write(sv[0], buf, sizeof buf) != sizeof buf || ::read(sv[0], buf, sizeof buf) <= 0)
      break;
    lat.push_back(micros(Clock::now() - t0));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::shutdown(sv[0], SHUT_RDWR);
  // The shutdown above is what makes the echo thread's read return 0; without it this join would
  // wait forever.
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return summarise(lat, seconds);
}

} // namespace

int main() {
  qvl::bench::BenchRouter router("[Device3]\n");
  if (!router.running())
    return 1;

  clientRun(2000); // start the device and warm up
  Figures floor = echoFloor(20000);
  Figures one = clients(1, 20000);
  Figures eight = clients(8, 5000);

  // Idle: nothing is sent for two seconds.
  pid_t routerPid = router.pid(), devicePid = router.firstDevice();
  using qvl::bench::cpuTicks;
  // cpuTicks counts user and system time in clock ticks, which is coarse. At 100 ticks a second, a
  // single tick over the two seconds already reads as 0.5 % of a core.
  long before = cpuTicks(routerPid) + cpuTicks(devicePid);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long after = cpuTicks(routerPid) + cpuTicks(devicePid);
  // Ticks become seconds through the tick rate, then a share of the measured elapsed time. For
  // example, 4 ticks at 100 a second over 2 s gives 0.04 s / 2 s = 2 %.
  double idle = 100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("%-36s %10s %10s %12s\n", "round trip", "p50 us", "p99 us", "per second");
  auto row = [](const char *name, const Figures &f) {
    std::printf("%-36s %10.1f %10.1f %12.0f\n", name, f.p50, f.p99, f.perSecond);
  };
  row("unix socket echo pair (floor)", floor);
  row("REPORT via router, 1 client", one);
  row("REPORT via router, 8 clients", eight);
  // Divides the router's one-client median by the echo pair's median, measured in the same run.
  std::printf("p50 of 1 client / echo floor: %.1fx (goal <= 3x)\n", one.p50 / floor.p50);
  std::printf("8 clients: %.0f commands/s (goal >= 50000)\n", eight.perSecond);
  std::printf("idle router + device: %.2f %% of one core (goal < 1 %%)\n", idle);
  return 0;
}
