// qvlsim playing a script, its ports linked in a directory of the test's own; QVL_PORTS
// points there while the object lives. For GoogleTest binaries.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace qvl::test {

class Instruments {
public:
  // Returns once every port is linked (qvlsim says "ready" on a FIFO).
  explicit Instruments(const std::string &script) {
    dir.write("lab.sim", script);
    std::string fifo = dir.file("ready");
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
    setenv("QVL_PORTS", dir.path().c_str(), 1);
  }
  ~Instruments() { unsetenv("QVL_PORTS"); }
  // Stops qvlsim; its counts.
  std::string stop() {
    sim->stop(SIGTERM);
    return dir.read("sim.log");
  }
  ScratchDir dir;
  std::unique_ptr<Process> sim;
};

} // namespace qvl::test
