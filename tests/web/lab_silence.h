// Silencing the lab's instruments in the dashboard's tests: the qvlsim that a WebLab
// started is a child of the test, found by its parent and name. While a Silence lives
// that process is stopped (SIGSTOP), so every instrument of the lab stops answering
// as an unplugged one would; it goes on (SIGCONT) when the Silence ends.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qvl::test {

// The pid of this process's child named name, or -1.
inline pid_t childNamed(const std::string &name) {
  std::error_code ec;
  for (auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pidText = entry.path().filename();
    if (pidText.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold blanks, so read from its closing bracket.
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
      continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    if (parent == getpid() && line.substr(open + 1, close - open - 1) == name)
      return static_cast<pid_t>(std::stol(pidText));
  }
  return -1;
}

class Silence {
public:
  explicit Silence(pid_t pid) : pid_(pid) {
    if (pid_ > 0)
      ::kill(pid_, SIGSTOP);
  }
  ~Silence() { end(); }
  Silence(const Silence &) = delete;
  Silence &operator=(const Silence &) = delete;
  // The instruments answer again.
  void end() {
    if (pid_ > 0)
      ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

private:
  pid_t pid_;
};

} // namespace qvl::test
