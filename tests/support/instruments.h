// qvlsim playing instruments for a test or a benchmark, its ports linked in a scratch
// directory of their own, which QVL_PORTS names while the object lives. The constructor
// returns once every qvlsim says "ready" (or has ended); stop() ends them, which closes
// their pseudo-terminals and removes the links, as unplugging the instruments would.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qvl::test {

// Script files, each played by a qvlsim of its own, all linking into one directory.
struct ScriptFiles {
  std::vector<std::string> paths;
};

class Instruments {
public:
  // One qvlsim playing the script text (kept as lab.sim in the directory).
  explicit Instruments(const std::string &script);
  explicit Instruments(const ScriptFiles &scripts);
  ~Instruments();
  Instruments(const Instruments &) = delete;
  Instruments &operator=(const Instruments &) = delete;

  // Every qvlsim said "ready" when it was last started.
  bool ready() const { return ready_; }
  // Starts them (again) in the same directory: new pseudo-terminals, the same links;
  // whether they are ready.
  bool start();
  // Stops them (SIGTERM); the log of the first, which ends with its counts.
  std::string stop();
  // What they have logged so far, one after the other.
  std::string log() const;
  pid_t pid(size_t which = 0) const { return sims_.at(which)->pid(); }

  ScratchDir dir;

private:
  static std::string logName(size_t which);
  std::vector<std::string> scripts_;
  std::vector<std::unique_ptr<Process>> sims_;
  bool ready_ = false;
};

} // namespace qvl::test
