// What the client layer adds to a READ. The same READ of a channel, against the same
// router, serqvl and qvlsim, two ways, taken in turn call by call so that a load that
// comes and goes on the machine weighs on both alike:
//   - plain: libqvlroute's calls alone (send, wait, take the reply), as the shared
//     bench Session makes them;
//   - qvlclient: a Connection's device(3) session, read() of the channel (READ, so that
//     the device does the same work), the reply judged and read into a Value.
// Two channels: one on demand (each READ makes its exchange on the serial line, begun in
// a fresh millisecond as bench_path does), and one whose value is held (a long
// persistence: the device answers from the stored value, so what the client layer adds
// is not hidden behind the instrument). Each set is taken five times; each repetition
// gives both sides' p50 and their ratio, printed as minimum, median and maximum.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/bench_lab.h"
#include "client/connection.h"

namespace {

using namespace qvl::bench;

constexpr int kRepetitions = 5;

// COM2: the on-demand balance; COM3: the balance whose value is held.
const char *kScript = "port 2\nreply \"P\\r\\n\" \"+0123.45 g\\r\\n\"\n"
                      "port 3\nreply \"P\\r\\n\" \"+0123.45 g\\r\\n\"\n";
std::string qvd(int port, int persistenceMs, const char *channel) {
  return "[COMMUNICATIONS]\nPORT=" + std::to_string(port) + "\nBAUD=9600\nstopbits=1\n[MODULE]\ntimeout=1000\npersistence=" +
         std::to_string(persistenceMs) +
         "\n[Message0]\nname=none\n[Message1]\nname=weight\nprompt=P\\C(13)\\C(10)\n"
         "parse=\\E(0)\" \"\\S\"\\C(013)\\C(010)\"\n[chan0]\nMessage=1\nmode=1\nname=" +
         channel + "\n";
}

struct Set {
  const char *title;
  const char *channel;
  int gapUs; // as timed() takes it
  int rounds;
  const char *goalName;
};
constexpr Set kSets[] = {
    {"READ of an on-demand serial channel, each in a fresh millisecond", "Weight", -1, 400, "client_read_on_demand_over_plain"},
    {"READ of a held channel (answered from the stored value), back to back", "Held", 0, 4000,
     "client_read_held_over_plain"}};

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void spread(const char *name, std::vector<double> v, const char *unit) {
  std::sort(v.begin(), v.end());
  std::printf("  %-40s min %8.2f  median %8.2f  max %8.2f %s\n", name, v.front(), v[v.size() / 2], v.back(), unit);
  std::fflush(stdout);
}

} // namespace

int main() {
  Instruments sim(kScript);
  sim.dir.write("balance.qvd", qvd(2, 0, "Weight"));
  sim.dir.write("held.qvd", qvd(3, 600000, "Held"));
  RouterFixture router("[Device3]\nProgram=" + binDir() + "/serqvl\nModule0=Balance\nModule1=Held\n"
                       "[SERQVL.Balance]\nQVDFile=" + sim.dir.file("balance.qvd") +
                       "\n[SERQVL.Held]\nQVDFile=" + sim.dir.file("held.qvd") + "\n");
  if (!sim.ready() || !router.running())
    return 1;

  Session plain;
  qvl::client::Connection connection;
  qvl::client::Device device = connection.device(3);
  for (const Set &set : kSets) {
    std::string line = std::string("READ ") + set.channel, reply;
    std::vector<std::string> channels{set.channel};
    auto plainRead = [&] { return plain.ask(3, line.c_str(), &reply) && reply == "+0123.45"; };
    auto clientRead = [&] {
      std::vector<qvl::client::Value> values = device.read(channels, false);
      return values.size() == 1 && values[0].ok() && values[0].number == 123.45;
    };
    if (!plainRead() || !clientRead()) {
      std::fprintf(stderr, "the device does not answer READ %s (%s)\n", set.channel, reply.c_str());
      return 1;
    }
    timed(500, set.gapUs < 0 ? -1 : 0, [&] { return plainRead() && clientRead(); }); // warm up

    std::printf("\n%s, %d repetitions of %d rounds, the sides in turn call by call\n", set.title, kRepetitions,
                set.rounds);
    std::vector<double> plainP50, clientP50, plainP99, clientP99, ratios;
    for (int r = 0; r < kRepetitions; ++r) {
      std::vector<Figures> f = interleaved(set.rounds, set.gapUs, {plainRead, clientRead});
      if (f[0].count != static_cast<size_t>(set.rounds) || f[1].count != static_cast<size_t>(set.rounds)) {
        std::fprintf(stderr, "a READ of %s failed (plain %zu, qvlclient %zu of %d)\n", set.channel, f[0].count,
                     f[1].count, set.rounds);
        return 1;
      }
      plainP50.push_back(f[0].p50);
      clientP50.push_back(f[1].p50);
      plainP99.push_back(f[0].p99);
      clientP99.push_back(f[1].p99);
      ratios.push_back(f[1].p50 / f[0].p50);
    }
    spread("plain libqvlroute, p50", plainP50, "us");
    spread("qvlclient, p50", clientP50, "us");
    spread("plain libqvlroute, p99", plainP99, "us");
    spread("qvlclient, p99", clientP99, "us");
    spread("qvlclient p50 over plain p50", ratios, "");
    goal(set.goalName, medianOf(ratios), "<=", 1.1);
  }
  printGoals();
  return 0;
}
