// What the end-to-end benchmarks share: a router started beside the benchmark program
// in a scratch directory, and the processor time a process has used.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace qvl::bench {

class BenchRouter {
public:
  // Writes QVL.INI from iniText into a fresh directory, starts qvlroute (from the
  // benchmark's own directory) on a socket there, waits for it, and points QVL_ROUTER
  // at it.
  explicit BenchRouter(const std::string &iniText);
  ~BenchRouter(); // stops the router and removes the directory
  BenchRouter(const BenchRouter &) = delete;
  BenchRouter &operator=(const BenchRouter &) = delete;

  bool running() const { return pid_ > 0; }
  const std::filesystem::path &dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // The first device program the router started, or 0.
  pid_t firstDevice() const;

private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

// qvlsim (beside the benchmark program) playing a script on a scratch ports directory,
// which QVL_PORTS then names; the constructor returns once its ports are linked.
struct Sim {
  explicit Sim(const std::string &script);
  qvl::test::ScratchDir dir;
  std::unique_ptr<qvl::test::Process> process;
};

// The directory of the running benchmark program (where the other programs are built).
std::string binDir();

// User and system time of a process, in clock ticks.
long cpuTicks(pid_t pid);

} // namespace qvl::bench
