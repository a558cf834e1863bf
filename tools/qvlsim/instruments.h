// The simulator's instruments: one pseudo-terminal per scripted port, linked as
// COM<n> in the ports directory, answering by the script's rules.
#pragma once

#include <modbus/modbus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qvlsim/script.h"

namespace qvl::sim {

class Simulator {
public:
  Simulator() = default;
  ~Simulator();
  Simulator(const Simulator &) = delete;
  Simulator &operator=(const Simulator &) = delete;

  // Opens the pseudo-terminals and makes the links. false with a reason.
  bool start(const std::vector<InstrumentScript> &scripts, const std::string &portsDir, std::string &error);
  // Serves the instruments until stopFd becomes readable. 0, or 1 on a failure.
  int run(int stopFd);
  // One line per port: writes received and how often each rule fired.
  std::string counts() const;

private:
  struct Port {
    InstrumentScript script;
    int master = -1, slave = -1;
    std::string link;
    std::string input;
    uint64_t writes = 0;
    std::vector<uint32_t> fired;
    modbus_t *modbus = nullptr;
    modbus_mapping_t *map = nullptr;
  };
  struct Pending {
    uint64_t at;
    size_t port;
    std::string bytes;
  };
  void received(size_t index);
  void fire(size_t index, size_t rule, uint64_t now);
  void sendDue(uint64_t now);

  std::vector<Port> ports_;
  std::vector<Pending> pending_; // in time order
  uint32_t noise_ = 0x2545F491;
};

} // namespace qvl::sim
