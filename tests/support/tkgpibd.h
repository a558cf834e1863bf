// The GPIB driver daemon of a test or a benchmark: tkgpibd on a socket in a scratch
// directory of its own (or on a socket given), started with --ready-fd; the constructor
// returns once it says it listens or has ended. Stopped (SIGTERM) when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qvl::test {

class Tkgpibd {
public:
  // extra: more arguments for tkgpibd; socket: where it listens (empty: tkgpib.sock in
  // the scratch directory).
  explicit Tkgpibd(std::vector<std::string> extra = {}, std::string socket = "");
  ~Tkgpibd() { stop(); }
  Tkgpibd(const Tkgpibd &) = delete;
  Tkgpibd &operator=(const Tkgpibd &) = delete;

  // It said "ready" (it listens on socket()).
  bool ready() const { return ready_; }
  const std::string &socket() const { return socket_; }
  const std::string &dir() const { return dir_.path(); }
  pid_t pid() const { return process_->pid(); }

  // Sends SIGTERM and waits; its exit code, 128 + the signal that ended it, or -1 when
  // it was already waited for.
  int stop();
  // Waits for it to end by itself; the same as stop().
  int wait();

private:
  int exitCode(int status);
  ScratchDir dir_;
  std::string socket_;
  std::unique_ptr<Process> process_;
  bool ready_ = false, ended_ = false;
};

} // namespace qvl::test
