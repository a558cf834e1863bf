#include "bench/support/bench_lab.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace qvl::bench {

BenchRouter::BenchRouter(const std::string &iniText) {
  std::filesystem::path bin = std::filesystem::canonical("/proc/self/exe").parent_path();
  dir_ = std::filesystem::temp_directory_path() / ("qvl-bench-" + std::to_string(::getpid()));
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

pid_t BenchRouter::firstDevice() const {
  std::ifstream kids("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t device = 0;
  kids >> device;
  return device;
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

} // namespace qvl::bench
