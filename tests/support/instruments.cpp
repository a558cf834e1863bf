/*
 * Starts one qvlsim per script, each given the shared scratch directory with --ports, and waits on
 * each one's ready pipe before QVL_PORTS is exported for the code under test.
 */
#include "tests/support/instruments.h"

#include <signal.h>

#include <cstdlib>

namespace qvl::test {

Instruments::Instruments(const std::string &script) {
  dir.write("lab.sim", script);
  scripts_ = {dir.file("lab.sim")};
  start();
  ::setenv("QVL_PORTS", dir.path().c_str(), 1);
}

Instruments::Instruments(const ScriptFiles &scripts) : scripts_(scripts.paths) {
  start();
  ::setenv("QVL_PORTS", dir.path().c_str(), 1);
}

Instruments::~Instruments() { ::unsetenv("QVL_PORTS"); }

std::string Instruments::logName(size_t which) {
  // Index 0 gives "sim.log" and 2 gives "sim2.log"; stop() and log() find each qvlsim's standard
  // error by these same names.
  return which == 0 ? "sim.log" : "sim" + std::to_string(which) + ".log";
}

bool Instruments::start() {
  sims_.clear();
  ready_ = true;
  for (size_t i = 0; i < scripts_.size(); ++i) {
    Launch launch;
    launch.stderrPath = dir.file(logName(i));
    launch.readyFd = 1; // qvlsim prints "ready" on its standard output
    sims_.push_back(std::make_unique<Process>(
        std::vector<std::string>{buildPath("bin/qvlsim"), "--ports", dir.path(), scripts_[i]}, launch));
    // readyLine() is called before the && so that every qvlsim is waited on, even after an earlier
    // one failed.
    ready_ = sims_.back()->readyLine() == "ready\n" && ready_;
  }
  return ready_;
}

std::string Instruments::stop() {
  for (std::unique_ptr<Process> &sim : sims_)
    sim->stop(SIGTERM);
  return dir.read(logName(0));
}

std::string Instruments::log() const {
  std::string all;
  for (size_t i = 0; i < scripts_.size(); ++i)
    all += dir.read(logName(i));
  return all;
}

} // namespace qvl::test
