/*
 * Shared measuring code for the benchmarks: processor time of other processes read from /proc,
 * latency percentiles and rates, paced and interleaved timing loops, a kept router connection, a
 * recorded list of goal lines and a forking REPORT load. The timing loops return raw latency
 * vectors, which summarise() or over() turn into Figures; interleaved() and fastTurns() call
 * timed() so that every compared side is paced the same way. reportClients() forks children that
 * each open a Session, and each child sends its results back through a pipe as raw doubles.
 */
#include "bench/support/bench_lab.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/write_all.h"
#include "qvl/qvlroute.h"

namespace qvl::bench {

std::string binDir() { return test::buildPath("bin"); }

long cpuTicks(pid_t pid) {
  std::string text = test::processStat(pid);
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  // The fields after the command name start at the process state, which is field 3. Skipping past
  // the last ')' keeps a name that holds spaces or parentheses from shifting the count. Fields 14
  // and 15 are user and system time in ticks.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14)
      utime = std::atol(field.c_str());
    if (i == 15)
      stime = std::atol(field.c_str());
  }
  return utime + stime;
}

long long cpuNanos(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  long long total = 0;
  DIR *dir = ::opendir(tasks.c_str());
  if (dir == nullptr)
    return 0;
  // Each thread's schedstat begins with its time on a processor in nanoseconds. The dot entries
  // are skipped, and a file that cannot be read adds nothing.
  while (dirent *e = ::readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    long long ran = 0;
    if (in >> ran)
      total += ran;
  }
  ::closedir(dir);
  return total;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Figures summarise(std::vector<double> latencies, double seconds) {
  Figures f;
  f.count = latencies.size();
  // An empty vector returns all zeros with count 0, which callers can test for.
  if (latencies.empty())
    return f;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  f.p50 = at(0.50);
  f.p99 = at(0.99);
  f.perSecond = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0;
  return f;
}

Figures over(std::vector<double> latencies) {
  double sum = 0;
  for (double v : latencies)
    sum += v;
  // Per second is counted against the summed latencies. For example, four calls totalling 2000 us
  // give 4 / 0.002 s = 2000 per second.
  return summarise(std::move(latencies), sum / 1e6);
}

std::vector<Figures> interleaved(int rounds, int gapUs, const std::vector<std::function<bool()>> &calls) {
  std::vector<std::vector<double>> latencies(calls.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t c = 0; c < calls.size(); ++c) {
      // Each call is timed once per round, so every call runs once before any of them runs again.
      std::vector<double> one = timed(1, gapUs, calls[c]);
      latencies[c].insert(latencies[c].end(), one.begin(), one.end());
    }
  std::vector<Figures> figures;
  for (std::vector<double> &l : latencies)
    figures.push_back(over(std::move(l)));
  return figures;
}

std::vector<Figures> fastTurns(int rounds, int perTurn, const std::vector<std::function<bool()>> &calls,
                               std::vector<Figures> *allCalls) {
  std::vector<std::vector<std::vector<double>>> turns(calls.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t c = 0; c < calls.size(); ++c)
      turns[c].push_back(timed(perTurn, 0, calls[c]));
  std::vector<Figures> fast;
  if (allCalls != nullptr)
    allCalls->clear();
  for (std::vector<std::vector<double>> &mine : turns) {
    double best = 0;
    std::vector<double> medians;
    for (const std::vector<double> &turn : mine) {
      medians.push_back(over(turn).p50);
      // Empty turns, where the first call failed, never become best; a best of 0 means none has
      // been found yet.
      if (!turn.empty() && (best == 0 || medians.back() < best))
        best = medians.back();
    }
    std::vector<double> kept, all;
    for (size_t t = 0; t < mine.size(); ++t) {
      all.insert(all.end(), mine[t].begin(), mine[t].end());
      // A turn is kept when its median is at most twice the best. For example, medians of 5, 30
      // and 8 us keep the first and the third.
      if (!mine[t].empty() && medians[t] <= 2 * best)
        kept.insert(kept.end(), mine[t].begin(), mine[t].end());
    }
    fast.push_back(over(std::move(kept)));
    if (allCalls != nullptr)
      allCalls->push_back(over(std::move(all)));
  }
  return fast;
}

void pauseMicros(int us) {
  timespec t{us / 1000000, static_cast<long>(us % 1000000) * 1000L};
  // nanosleep writes the time still left back into t, so a sleep cut short by a signal resumes for
  // the rest.
  while (::nanosleep(&t, &t) != 0) {
  }
}

void nextMillisecond() {
  uint32_t now = GetQVLMillisecondCount();
  while (GetQVLMillisecondCount() == now) {
  }
}

Session::Session(Path path) {
  // The library reads the switch when a connection opens.
  if (path == Path::Routed)
    ::setenv("QVL_ROUTE_LINKS", "0", 1);
  // The switch is set only around the open and removed straight after, so later Sessions take the
  // default path.
  open_ = OpenQVLInterface(&handle_) == 0;
  ::unsetenv("QVL_ROUTE_LINKS");
}

Session::~Session() {
  if (open_)
    CloseQVLInterface(handle_);
}

bool Session::ask(int device, const char *line, std::string *reply) {
  char text[QVL_ROUTE_MAX_TEXT + 1];
  int16_t from = 0;
  // Any failed step, or a Session that never opened, returns false and leaves reply untouched. The
  // buffer holds the library's maximum text plus a terminator.
  if (!open_ || SendQVLCommand(handle_, static_cast<int16_t>(device), line, 1) != 0 ||
      WaitQVLReply(handle_, 10000) != 0 || GetQVLReply(handle_, &from, text, sizeof text, 0) != 0)
    return false;
  if (reply != nullptr)
    *reply = text;
  return true;
}

void header(const std::string &title) {
  std::printf("\n%-52s %10s %10s %12s\n", title.c_str(), "p50 us", "p99 us", "per second");
}

void row(const std::string &name, const Figures &f) {
  std::printf("%-52s %10.1f %10.1f %12.0f\n", name.c_str(), f.p50, f.p99, f.perSecond);
  std::fflush(stdout);
}

namespace {
std::vector<std::string> &goals() {
  // The list is created on first use, so goal() finds it ready whenever it is called.
  static std::vector<std::string> all;
  return all;
}
} // namespace

void goal(const std::string &name, double value, const std::string &op, double target) {
  goals().push_back(goalLine(name, value, op, target));
}

void printGoals() {
  for (const std::string &g : goals())
    std::printf("%s\n", g.c_str());
  std::fflush(stdout);
}

double processorMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Adds the user and system seconds and microseconds separately, then combines them into one
  // microsecond count.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

namespace {

// One client process: its latencies, then connection set-up, processor time, start and
// end, written to fd.
void reportClient(int fd, int each, Path path) {
  std::vector<double> out;
  auto t0 = Clock::now();
  {
    Session s(path);
    // Connect time covers only opening the Session; processor time and start are read after it.
    double connect = micros(Clock::now() - t0);
    double used = processorMicros();
    double start = micros(Clock::now().time_since_epoch());
    out = timed(each, 0, [&] { return s.ask(3, "REPORT"); });
    // Four values follow the latencies, in the order connect, processor time, start and end;
    // reportClients pops them off in reverse.
    out.push_back(connect);
    out.push_back(processorMicros() - used);
    out.push_back(start);
    out.push_back(micros(Clock::now().time_since_epoch()));
  }
  writeAll(fd, std::string_view(reinterpret_cast<const char *>(out.data()), out.size() * sizeof(double)));
}

} // namespace

ClientRun reportClients(int n, int each, Path path) {
  std::vector<int> pipes;
  std::vector<pid_t> kids;
  for (int c = 0; c < n; ++c) {
    int fds[2];
    if (::pipe(fds) != 0)
      std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      reportClient(fds[1], each, path);
      ::_exit(0);
    }
    ::close(fds[1]);
    pipes.push_back(fds[0]);
    kids.push_back(pid);
  }
  ClientRun run;
  double first = 1e300, last = 0;
  for (int fd : pipes) {
    std::vector<double> mine;
    double v;
    while (::read(fd, &v, sizeof v) == sizeof v)
      mine.push_back(v);
    ::close(fd);
    // A child that wrote fewer than four values is left out of every list.
    if (mine.size() < 4)
      continue;
    last = std::max(last, mine.back());
    mine.pop_back();
    first = std::min(first, mine.back());
    mine.pop_back();
    run.processorMicros.push_back(mine.back());
    mine.pop_back();
    run.connectMicros.push_back(mine.back());
    mine.pop_back();
    run.latencies.insert(run.latencies.end(), mine.begin(), mine.end());
  }
  for (pid_t k : kids)
    ::waitpid(k, nullptr, 0);
  // Seconds run from the earliest child start to the latest child end. For example, starts at
  // 1.0e6 and 1.2e6 us with ends at 3.0e6 and 3.5e6 us give 2.5 s.
  run.seconds = last > first ? (last - first) / 1e6 : 0;
  return run;
}

} // namespace qvl::bench
