#include "tests/support/instruments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace qvl::test {

Instruments::Instruments(const std::string &script) {
  dir.write("lab.sim", script);
  std::string fifo = dir.file("ready");
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    error_ = "mkfifo failed";
    return;
  }
  // Opened before qvlsim starts so that its open for writing does not block.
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
  started_ = got == "ready\n";
  if (!started_)
    error_ = dir.read("sim.log");
  setenv("QVL_PORTS", dir.path().c_str(), 1);
}

Instruments::~Instruments() { unsetenv("QVL_PORTS"); }

std::string Instruments::stop() {
  sim->stop(SIGTERM);
  return dir.read("sim.log");
}

} // namespace qvl::test
