/*
 * Runs tkgpibd as a child that reports on descriptor 3 and records whether that report began with
 * "ready". ended_ makes stop() and wait() turn a wait status into a code once only, and gives -1
 * after that or when no child started.
 */
#include "tests/support/tkgpibd.h"

#include <signal.h>
#include <sys/wait.h>

namespace qvl::test {

Tkgpibd::Tkgpibd(std::vector<std::string> extra, std::string socket)
    : socket_(socket.empty() ? dir_.file("tkgpib.sock") : std::move(socket)) {
  constexpr int kReadyFd = 3;
  std::vector<std::string> argv{buildPath("bin/tkgpibd"), "--socket", socket_, "--ready-fd",
                                std::to_string(kReadyFd)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Launch launch;
  launch.readyFd = kReadyFd;
  process_ = std::make_unique<Process>(std::move(argv), launch);
  ready_ = process_->pid() > 0 && process_->readyLine().rfind("ready", 0) == 0;
  ended_ = process_->pid() <= 0;
}

int Tkgpibd::exitCode(int status) {
  ended_ = true;
  // A normal exit gives its own status; death by a signal gives 128 plus the signal, so SIGTERM
  // (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Tkgpibd::stop() { return ended_ ? -1 : exitCode(process_->stop(SIGTERM)); }

int Tkgpibd::wait() { return ended_ ? -1 : exitCode(process_->wait()); }

} // namespace qvl::test
