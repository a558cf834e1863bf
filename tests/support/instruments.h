// qvlsim playing a script, its ports linked in a directory of its own; QVL_PORTS points
// there while the object lives.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace qvl::test {

class Instruments {
public:
  // Returns once every port is linked (qvlsim says "ready" on a FIFO); started() is
  // false, with the simulator's log in error(), when it did not come up.
  explicit Instruments(const std::string &script);
  ~Instruments();
  Instruments(const Instruments &) = delete;
  Instruments &operator=(const Instruments &) = delete;
  bool started() const { return started_; }
  const std::string &error() const { return error_; }
  // Stops qvlsim; its counts.
  std::string stop();
  ScratchDir dir;
  std::unique_ptr<Process> sim;

private:
  bool started_ = false;
  std::string error_;
};

} // namespace qvl::test
