// The fast path end to end. Every pair that is compared is measured alike: one client
// connection opened once and kept (as applications do), each figure taken back to back
// and again with a 1 ms idle gap before every call, p50 and p99 of each.
//   - connection set-up (open and close of a client interface), a figure of its own;
//   - a Unix-socket echo pair: the floor of one hop there and back, echoed by a process
//     of its own (as the device is one) and by a thread of this process; the floor is
//     the faster of the two, as either may keep to the slow place for a whole run here;
//   - REPORT to serqvl over the link the router brokers (two hops, what libqvlroute does
//     by default), and routed through the router (four hops) for comparison;
//   - READ of an on-demand serial channel of serqvl, beside the same query done directly
//     with termios on a second port of the same simulator;
//   - eight clients at once, each its own process and connection, linked and routed;
//   - the processor time an idle router and device use, and a device whose ten
//     background modules poll.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_lab.h"
#include "qvl/qvlroute.h"

namespace {

using namespace qvl::bench;

constexpr int kGapUs = 1000;
struct Pacing {
  const char *name;
  int gapUs;
  int rounds;
  int perTurn; // calls of one row before the next row's turn
};
// A READ within the millisecond of the last exchange is answered from the stored value
// (persistence 0: not older than 0 ms). So that every READ makes its exchange, the READ
// comparison back to back begins each call in a fresh millisecond, the client spinning
// into it, busy and never idle; its REPORT and direct query run the same way.
// Each row of a set is taken in turn with the others of its set. Back to back a turn is
// 100 calls, and a row's figures are those of its turns in the fast place (fastTurns()
// says why); paced, every call starts from idle anyway: one call a turn, and all calls
// count.
constexpr Pacing kPacings[] = {{"back to back, 100 calls a turn, the turns in the fast place", 0, 50, 100},
                               {"back to back, each in a fresh millisecond", -1, 1500, 1},
                               {"1 ms apart", kGapUs, 1500, 1}};

// Two ports of one simulated balance: COM2 for serqvl, COM3 for the direct query.
const char *kScript = "port 2\nreply \"P\\r\\n\" \"+0123.45 g\\r\\n\"\n"
                      "port 3\nreply \"P\\r\\n\" \"+0123.45 g\\r\\n\"\n";
const char *kQvd = "[COMMUNICATIONS]\nPORT=2\nBAUD=9600\nstopbits=1\n[MODULE]\ntimeout=1000\npersistence=0\n"
                   "[Message0]\nname=none\n[Message1]\nname=weight\nprompt=P\\C(13)\\C(10)\n"
                   "parse=\\E(0)\" \"\\S\"\\C(013)\\C(010)\"\n[chan0]\nMessage=1\nmode=1\nname=Weight\n";


// A Unix-socket echo pair: one end here, the echoing end in a thread of this process
// or in a process of its own (as the router and the device are).
class Echo {
public:
  explicit Echo(bool process) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv_) != 0)
      std::exit(1);
    if (process) {
      pid_ = ::fork();
      if (pid_ == 0) {
        ::close(sv_[0]);
        serve(sv_[1]);
        ::_exit(0);
      }
      ::close(sv_[1]);
      sv_[1] = -1;
    } else {
      thread_ = std::thread([fd = sv_[1]] { serve(fd); });
    }
  }
  ~Echo() {
    ::shutdown(sv_[0], SHUT_RDWR);
    if (thread_.joinable())
      thread_.join();
    if (pid_ > 0)
      ::waitpid(pid_, nullptr, 0);
    ::close(sv_[0]);
    if (sv_[1] >= 0)
      ::close(sv_[1]);
  }
  bool once() {
    char buf[32] = "REPORT frame of some bytes....";
    return ::write(sv_[0], buf, sizeof buf) == sizeof buf && ::read(sv_[0], buf, sizeof buf) > 0;
  }

private:
  static void serve(int fd) {
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      if (::write(fd, buf, static_cast<size_t>(n)) != n)
        break;
  }
  int sv_[2];
  pid_t pid_ = 0;
  std::thread thread_;
};


// The query a program would do on the port itself: write the prompt, read to the line end.
bool directQuery(int fd) {
  if (::write(fd, "P\r\n", 3) != 3)
    return false;
  char got[64];
  size_t have = 0;
  while (have < 2 || got[have - 2] != '\r' || got[have - 1] != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0)
      return false;
    ssize_t n = ::read(fd, got + have, sizeof got - have);
    if (n <= 0)
      return false;
    have += static_cast<size_t>(n);
  }
  return have == 12 && std::memcmp(got, "+0123.45 g\r\n", 12) == 0;
}

int openDirect(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B9600);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// Processor time per command, in microseconds, of the clients, the router and the device.
struct Cost {
  double clients = 0, router = 0, device = 0;
};

// n client processes, each with its own connection, each sending REPORT back to back.
Figures clients(int n, int each, const RouterFixture &router, Cost &cost, Path path) {
  long long routerBefore = cpuNanos(router.pid()), deviceBefore = cpuNanos(router.firstDevice());
  ClientRun run = reportClients(n, each, path);
  double commands = static_cast<double>(run.latencies.size());
  if (commands > 0) {
    double clientMicros = 0;
    for (double used : run.processorMicros)
      clientMicros += used;
    cost.clients = clientMicros / commands;
    cost.router = static_cast<double>(cpuNanos(router.pid()) - routerBefore) / 1e3 / commands;
    cost.device = static_cast<double>(cpuNanos(router.firstDevice()) - deviceBefore) / 1e3 / commands;
  }
  return summarise(run.latencies, run.seconds);
}

// Percent of one core the processes used over the next few seconds of doing nothing.
double idlePercent(const std::vector<pid_t> &pids, int seconds) {
  long long before = 0, after = 0;
  for (pid_t p : pids)
    before += cpuNanos(p);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (pid_t p : pids)
    after += cpuNanos(p);
  return 100.0 * static_cast<double>(after - before) / 1e3 / micros(Clock::now() - t0);
}

double tenModulesPercent() {
  std::string script;
  for (int port = 2; port < 7; ++port)
    script += "port " + std::to_string(port) + "\nsilent \"S\\r\"\nreply \"T?\\r\" \"21.{count},18.5\\r\"\n";
  Instruments sim(script);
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
  Session s;
  std::string reply;
  s.ask(3, "DHW");
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the first cycles have run
  double percent = idlePercent({router.firstDevice()}, 5);
  s.ask(3, "READ 30000", &reply);
  std::printf("ten background modules: READ 30000 -> %s\n", reply.c_str());
  return percent;
}

} // namespace

int main() {
  Instruments sim(kScript);
  sim.dir.write("balance.qvd", kQvd);
  RouterFixture router("[Device3]\nProgram=" + binDir() + "/serqvl\nModule0=Balance\n[SERQVL.Balance]\nQVDFile=" +
                       sim.dir.file("balance.qvd") + "\n");
  if (!sim.ready() || !router.running())
    return 1;
  Session session, routed(Path::Routed);
  std::string reply;
  if (!session.ask(3, "READ Weight", &reply) || reply != "+0123.45" || !routed.ask(3, "REPORT")) {
    std::fprintf(stderr, "the device does not answer READ (%s)\n", reply.c_str());
    return 1;
  }
  timed(2000, 0, [&] { return session.ask(3, "REPORT") && routed.ask(3, "REPORT"); }); // warm up
  int direct = openDirect(sim.dir.file("COM3"));

  header("connection set-up");
  row("open and close a client interface", over(timed(1000, 0, [] {
        uint16_t h = 0;
        if (OpenQVLInterface(&h) != 0)
          return false;
        return CloseQVLInterface(h) == 0;
      })));

  Echo threadEcho(false), processEcho(true);
  auto report = [&] { return session.ask(3, "REPORT"); };
  auto reportRouted = [&] { return routed.ask(3, "REPORT"); };
  auto read = [&] { return session.ask(3, "READ Weight", &reply) && reply == "+0123.45"; };
  auto query = [&] { return directQuery(direct); };
  // The sides of each set alternate, so that a load that comes and goes on the machine
  // weighs on every side alike.
  for (const Pacing &p : kPacings) {
    header(std::string("one client, ") + p.name + ", the rows in turn");
    std::string tag = p.gapUs > 0 ? "paced" : "back_to_back";
    std::vector<std::function<bool()>> calls;
    std::vector<std::string> names;
    if (p.gapUs >= 0) {
      calls = {[&] { return processEcho.once(); }, [&] { return threadEcho.once(); }, report};
      names = {"unix socket echo pair, echo in another process", "unix socket echo pair, echo in a thread",
               "REPORT over the link"};
    }
    if (p.gapUs != 0) {
      if (p.gapUs < 0) {
        calls.push_back(report);
        names.push_back("REPORT over the link");
      }
      calls.push_back(read);
      calls.push_back(query);
      names.push_back("READ of an on-demand serial channel over the link");
      names.push_back("direct termios query of the same instrument");
    }
    std::vector<Figures> all;
    std::vector<Figures> f = p.gapUs == 0 ? fastTurns(p.rounds, p.perTurn, calls, &all) : interleaved(p.rounds, p.gapUs, calls);
    for (size_t i = 0; i < f.size(); ++i)
      row(names[i], f[i]);
    for (size_t i = 0; i < all.size(); ++i)
      std::printf("  %s, all %d turns: p50 %.1f us, p99 %.1f us\n", names[i].c_str(), p.rounds, all[i].p50, all[i].p99);
    if (p.gapUs >= 0) {
      // The floor is the faster of the two echo pairs.
      const Figures &floor = f[1].p50 < f[0].p50 ? f[1] : f[0];
      goal("report_p50_over_echo_" + tag, f[2].p50 / floor.p50, "<=", 2);
      goal("report_p99_over_echo_p99_" + tag, f[2].p99 / floor.p99, "<=", 3);
    }
    if (p.gapUs != 0) {
      const Figures &r = f[f.size() - 3], &rd = f[f.size() - 2], &q = f[f.size() - 1];
      goal("read_p50_over_report_plus_direct_" + tag, rd.p50 / (r.p50 + q.p50), "<=", 1.1);
    }
  }
  ::close(direct);
  // The road through the router, beside the same floor; a set of its own, so that its
  // three processes do not weigh on the figures above.
  for (const Pacing &p : {kPacings[0], kPacings[2]}) {
    header(std::string("routed through qvlroute, ") + p.name + ", the rows in turn");
    std::vector<std::function<bool()>> calls = {[&] { return processEcho.once(); }, reportRouted};
    std::vector<Figures> f = p.gapUs == 0 ? fastTurns(p.rounds, p.perTurn, calls) : interleaved(p.rounds, p.gapUs, calls);
    row("unix socket echo pair, echo in another process", f[0]);
    row("REPORT routed", f[1]);
  }

  header("eight clients, REPORT back to back");
  Figures eight;
  for (Path path : {Path::Linked, Path::Routed}) {
    Cost cost;
    Figures f = clients(8, 5000, router, cost, path);
    const char *how = path == Path::Linked ? "over links" : "routed";
    row(std::string("REPORT, 8 clients ") + how, f);
    // What a command costs in processor time does not depend on what else the machine
    // runs; the rate the machine's cores could carry follows from it.
    double total = cost.clients + cost.router + cost.device;
    std::printf("  %s, processor time per command: clients %.1f us, router %.1f us, device %.1f us; %ld cores "
                "could carry %.0f commands/s\n",
                how, cost.clients, cost.router, cost.device, ::sysconf(_SC_NPROCESSORS_ONLN),
                static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)) * 1e6 / total);
    if (path == Path::Linked)
      eight = f;
  }
  goal("eight_clients_commands_per_second", eight.perSecond, ">=", 100000);

  std::printf("\nprocessor time, percent of one core\n");
  double idle = idlePercent({router.pid(), router.firstDevice()}, 5);
  std::printf("%-52s %10.3f\n", "idle router + device without background work", idle);
  goal("idle_router_and_device_percent_of_core", idle, "<", 0.05);
  double ten = tenModulesPercent();
  std::printf("%-52s %10.3f\n", "device with ten background modules polling", ten);
  goal("ten_background_modules_percent_of_core", ten, "<", 1);
  printGoals();
  return 0;
}
