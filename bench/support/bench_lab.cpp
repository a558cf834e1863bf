#include "bench/support/bench_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "qvl/qvlroute.h"

extern char **environ;

namespace qvl::bench {

std::string binDir() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

BenchRouter::BenchRouter(const std::string &iniText) {
  static std::atomic<int> made{0};
  std::filesystem::path bin = binDir();
  dir_ = std::filesystem::temp_directory_path() /
         ("qvl-bench-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  std::filesystem::create_directories(dir_);
  // The router listens only from a directory nobody else can change.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  std::ofstream(dir_ / "QVL.INI") << iniText;
  std::string router = (bin / "qvlroute").string(), ini = (dir_ / "QVL.INI").string(),
              socket = (dir_ / "r.sock").string();
  char *args[] = {router.data(), const_cast<char *>("--config"), ini.data(), const_cast<char *>("--socket"),
                  socket.data(), nullptr};
  if (::posix_spawn(&pid_, router.c_str(), nullptr, nullptr, args, environ) != 0)
    pid_ = 0;
  ::setenv("QVL_ROUTER", socket.c_str(), 1);
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

BenchRouter::~BenchRouter() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<pid_t> BenchRouter::devices() const {
  std::ifstream kids("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  std::vector<pid_t> all;
  for (pid_t p; kids >> p;)
    all.push_back(p);
  return all;
}

pid_t BenchRouter::firstDevice() const {
  std::vector<pid_t> all = devices();
  return all.empty() ? 0 : all.front();
}

Sim::Sim(const std::string &script) {
  dir.write("lab.sim", script);
  std::string fifo = dir.file("ready");
  ::mkfifo(fifo.c_str(), 0600);
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  process = std::make_unique<test::Process>(
      std::vector<std::string>{binDir() + "/qvlsim", "--ports", dir.path(), dir.file("lab.sim")}, fifo,
      dir.file("sim.log"));
  ::fcntl(fd, F_SETFL, 0);
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') {
  }
  ::close(fd);
  ::setenv("QVL_PORTS", dir.path().c_str(), 1);
}

long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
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
  return summarise(std::move(latencies), sum / 1e6);
}

std::vector<Figures> interleaved(int rounds, int gapUs, const std::vector<std::function<bool()>> &calls) {
  std::vector<std::vector<double>> latencies(calls.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t c = 0; c < calls.size(); ++c) {
      std::vector<double> one = timed(1, gapUs, calls[c]);
      latencies[c].insert(latencies[c].end(), one.begin(), one.end());
    }
  std::vector<Figures> figures;
  for (std::vector<double> &l : latencies)
    figures.push_back(over(std::move(l)));
  return figures;
}

void pauseMicros(int us) {
  timespec t{us / 1000000, static_cast<long>(us % 1000000) * 1000L};
  while (::nanosleep(&t, &t) != 0) {
  }
}

void nextMillisecond() {
  uint32_t now = GetQVLMillisecondCount();
  while (GetQVLMillisecondCount() == now) {
  }
}

Session::Session() { open_ = OpenQVLInterface(&handle_) == 0; }

Session::~Session() {
  if (open_)
    CloseQVLInterface(handle_);
}

bool Session::ask(int device, const char *line, std::string *reply) {
  char text[QVL_ROUTE_MAX_TEXT + 1];
  int16_t from = 0;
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

} // namespace qvl::bench
