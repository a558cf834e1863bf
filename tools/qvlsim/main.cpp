// qvlsim [--ports DIR] SCRIPT
// Plays the instruments of SCRIPT on pseudo-terminals linked as DIR/COM<n> (DIR defaults
// to $QVL_PORTS). Prints "ready" on standard output once every port is linked; SIGTERM or
// SIGINT stops it, removes the links and prints the counts on standard error.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/program_info.h"
#include "tools/qvlsim/instruments.h"

namespace {
constexpr const char *kHelp =
    "usage: qvlsim [--ports DIR] SCRIPT\n"
    "Plays the serial instruments of SCRIPT on pseudo-terminals linked as DIR/COM<n>.\n"
    "Prints \"ready\" once every port is linked; SIGTERM or SIGINT stops it, removes the\n"
    "links and prints the exchange counts on standard error.\n"
    "\n"
    "  --ports DIR  where to link the ports (default $QVL_PORTS)\n"
    "  --help       show this text and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Exit status: 0 stopped by a signal; 1 the script cannot be read or is wrong, or a\n"
    "port cannot be made; 2 usage error.\n";
} // namespace

int main(int argc, char **argv) {
  if (auto rc = qvl::answerInfoRequest(argc, argv, "qvlsim", kHelp))
    return *rc;
  // QVL_PORTS gives the default directory; --ports overrides it wherever it appears.
  std::string ports = std::getenv("QVL_PORTS") ? std::getenv("QVL_PORTS") : "";
  std::string scriptPath;
  // Only one script path is taken; a second bare word, an unknown option or a trailing --ports
  // without its directory is a usage error.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ports") == 0 && i + 1 < argc)
      ports = argv[++i];
    else if (scriptPath.empty() && argv[i][0] != '-')
      scriptPath = argv[i];
    else {
      std::fprintf(stderr, "usage: qvlsim [--ports DIR] SCRIPT\n");
      return 2;
    }
  }
  if (scriptPath.empty() || ports.empty()) {
    std::fprintf(stderr, "usage: qvlsim [--ports DIR] SCRIPT (or QVL_PORTS set)\n");
    return 2;
  }
  std::ifstream in(scriptPath);
  if (!in) {
    std::fprintf(stderr, "qvlsim: cannot read %s\n", scriptPath.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::vector<qvl::sim::InstrumentScript> scripts;
  std::string error;
  if (!qvl::sim::parseScript(text.str(), scripts, error)) {
    std::fprintf(stderr, "qvlsim: %s: %s\n", scriptPath.c_str(), error.c_str());
    return 1;
  }
  // The signals are blocked before the ports are made, so SIGTERM or SIGINT is queued on the
  // signalfd instead of killing the process; this lets run return and the destructor remove the
  // links.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
  qvl::sim::Simulator sim;
  // On failure sim is destroyed on return, which removes any links already made.
  if (!sim.start(scripts, ports, error)) {
    std::fprintf(stderr, "qvlsim: %s\n", error.c_str());
    return 1;
  }
  // The flush matters when standard output is a pipe, where the line would otherwise sit in the
  // buffer and a waiting parent would not see it.
  std::printf("ready\n");
  std::fflush(stdout);
  int rc = sim.run(stopFd);
  // Counts are printed after run returns, whether it stopped by signal or by failure.
  std::fputs(sim.counts().c_str(), stderr);
  return rc;
}
