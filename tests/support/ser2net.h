// ser2net, Debian's serial-to-network gateway, run on 127.0.0.1 in front of ttys for the
// tests: each line gets a TCP port that speaks raw bytes or Telnet with the COM-PORT
// option. It can be killed and started again on the same ports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qvl::test {

class Ser2net {
public:
  struct Line {
    std::string device;   // the tty (or a link to it)
    bool comPort = false; // Telnet COM-PORT instead of raw bytes
    uint16_t port = 0;    // 0: a free port is chosen
  };

  // The program, or empty when it is not installed.
  static std::string program();
  // A TCP port on 127.0.0.1 that nothing listens on just now.
  static uint16_t freePort();

  // Starts ser2net for the lines (its line settings: 9600 8N1) and waits until it
  // listens on every port.
  Ser2net(std::vector<Line> lines, const ScratchDir &dir);
  ~Ser2net();
  Ser2net(const Ser2net &) = delete;
  Ser2net &operator=(const Ser2net &) = delete;

  const std::vector<Line> &lines() const { return lines_; }
  // "tcp:127.0.0.1:PORT" or "rfc2217:127.0.0.1:PORT": the link text that names line i.
  std::string address(size_t i) const;
  // Kills it outright (SIGKILL): its connections drop as on a gateway that loses power.
  void kill();
  // Starts it again on the same ports; true once it listens.
  bool start();
  bool listening() const { return listening_; }
  std::string log() const;

private:
  std::vector<Line> lines_;
  std::string config_, log_;
  std::unique_ptr<Process> process_;
  bool listening_ = false;
};

} // namespace qvl::test
