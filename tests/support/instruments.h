// qvlsim playing a script for the end-to-end tests, its ports linked in a directory of
// the test's own, which QVL_PORTS then names. start() returns once every port is linked
// (qvlsim says "ready" on a FIFO); stop() ends it, which closes its pseudo-terminals and
// removes the links, as unplugging the instruments would.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace qvl::test {

class Instruments {
public:
  explicit Instruments(const std::string &script) {
    dir.write("lab.sim", script);
    start();
    setenv("QVL_PORTS", dir.path().c_str(), 1);
  }
  ~Instruments() { unsetenv("QVL_PORTS"); }

  // Starts qvlsim (again) in the same directory: new pseudo-terminals, the same links.
  void start() {
    std::string fifo = dir.file("ready");
    unlink(fifo.c_str());
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    sim = std::make_unique<Process>(
        std::vector<std::string>{buildPath("bin/qvlsim"), "--ports", dir.path(), dir.file("lab.sim")}, fifo,
        dir.file("sim.log"));
    fcntl(fd, F_SETFL, 0);
    std::string got;
    char ch;
    while (got.find('\n') == std::string::npos && read(fd, &ch, 1) == 1)
      got += ch;
    close(fd);
    EXPECT_EQ(got, "ready\n") << dir.read("sim.log");
  }
  // Stops qvlsim; its counts.
  std::string stop() {
    sim->stop(SIGTERM);
    return dir.read("sim.log");
  }

  ScratchDir dir;
  std::unique_ptr<Process> sim;
};

} // namespace qvl::test
