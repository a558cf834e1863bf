// READ of an on-demand serial channel through ser2net's raw TCP port, beside a direct
// TCP query of the same gateway port, in the same run; and the same pair on the local
// pseudo-terminal (READ against a direct termios query), which sets the goal: the
// gateway's ratio may exceed the local tty's ratio by at most 10%.
//
// ser2net runs with its defaults, as users run it: it holds bytes from the line for a few
// character times before it sends them on, which the direct TCP query pays too. The
// "added by QVL" column is the time the router and serqvl add on either road.
//
// Each pair is measured in turn, the direct query first (the port is exclusive while
// the device holds it), with the same instrument: qvlsim's balance answering at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/bench_lab.h"
#include "tests/support/process.h"
#include "tests/support/ser2net.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 30;
constexpr int kRounds = 400;

const char *kScript = "port 2\nreply \"P\\r\\n\" \"+0123.45 g\\r\\n\"\n";
const char *kQvd = "[COMMUNICATIONS]\nPORT=2\nBAUD=9600\nstopbits=1\n[MODULE]\ntimeout=1000\npersistence=-1\n"
                   "[Message0]\nname=none\n[Message1]\nname=weight\nprompt=P\\C(13)\\C(10)\n"
                   "parse=\\E(0)\" \"\\S\"\\C(013)\\C(010)\"\n[chan0]\nMessage=1\nmode=1\nname=Weight\n";

// Median microseconds of one call, after a warm-up; 0 when a call fails.
double medianMicros(const std::function<bool()> &once) {
  for (int i = 0; i < kWarmUp; ++i)
    if (!once()) return 0;
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    if (!once()) return 0;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + kRounds / 2, times.end());
  return times[kRounds / 2];
}

// The prompt out, the reply in up to its CR LF: what an application would do alone.
bool query(int fd) {
  if (write(fd, "P\r\n", 3) != 3) return false;
  std::string got;
  while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return false;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got == "+0123.45 g\r\n";
}

double directTty(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  const double us = medianMicros([&] { return query(fd); });
  close(fd);
  return us;
}

double directTcp(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double us = 0;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) us = medianMicros([&] { return query(fd); });
  close(fd);
  return us;
}

// READ of the balance's weight through the client API, the router and serqvl, with
// QVL_PORTS naming the ports directory given.
double readThroughQvl(const qvl::test::Instruments &sim, const std::string &portsDir) {
  setenv("QVL_PORTS", portsDir.c_str(), 1);
  sim.dir.write("balance.qvd", kQvd);
  qvl::test::RouterFixture router("[Device3]\nProgram=" + qvl::bench::binDir() +
                                  "/serqvl\nModule0=Balance\n[SERQVL.Balance]\nQVDFile=" + sim.dir.file("balance.qvd") +
                                  "\n");
  return medianMicros([&] { return qvl::test::ask(router.socket(), 3, "READ Weight") == "+0123.45"; });
}

} // namespace

int main() {
  if (qvl::test::Ser2net::program().empty()) {
    std::fprintf(stderr, "bench_gateway: ser2net is not installed (scripts/install-deps)\n");
    return 1;
  }
  qvl::test::Instruments sim(kScript);
  if (!sim.ready()) {
    std::fprintf(stderr, "bench_gateway: qvlsim did not start\n%s", sim.log().c_str());
    return 1;
  }
  const std::string simPorts = sim.dir.path();

  const double tty = directTty(sim.dir.file("COM2"));
  const double ttyRead = readThroughQvl(sim, simPorts);

  qvl::test::ScratchDir scratch, gatewayPorts;
  qvl::test::Ser2net gateway({{sim.dir.file("COM2"), false, 0}}, scratch);
  if (!gateway.listening()) {
    std::fprintf(stderr, "bench_gateway: ser2net did not start\n%s", gateway.log().c_str());
    return 1;
  }
  std::filesystem::create_symlink(gateway.address(0), gatewayPorts.file("COM2"));
  const double tcp = directTcp(gateway.lines()[0].port);
  const double tcpRead = readThroughQvl(sim, gatewayPorts.path());

  if (tty == 0 || ttyRead == 0 || tcp == 0 || tcpRead == 0) {
    std::fprintf(stderr, "bench_gateway: a query failed (tty %.0f, READ %.0f, TCP %.0f, READ via TCP %.0f)\n", tty,
                 ttyRead, tcp, tcpRead);
    return 1;
  }
  const double ttyRatio = ttyRead / tty, gatewayRatio = tcpRead / tcp, goal = ttyRatio * 1.10;
  std::printf("median of %d, microseconds\n", kRounds);
  std::printf("  local tty:    READ %8.1f   direct termios query %8.1f   ratio %.2f   added by QVL %8.1f\n", ttyRead,
              tty, ttyRatio, ttyRead - tty);
  std::printf("  ser2net raw:  READ %8.1f   direct TCP query     %8.1f   ratio %.2f   added by QVL %8.1f\n", tcpRead,
              tcp, gatewayRatio, tcpRead - tcp);
  std::printf("ratio: gateway_read_vs_direct_tcp %.2f goal <= %.2f %s\n", gatewayRatio, goal,
              gatewayRatio <= goal ? "met" : "missed");
  return 0;
}
