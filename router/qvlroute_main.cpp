// qvlroute --config QVL.INI --socket PATH
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/program_info.h"
#include "router/router.h"

namespace {
// Prints the short usage to stderr and returns 2, the usage-error exit status that kHelp
// documents.
int usage() {
  std::fprintf(stderr, "usage: qvlroute [--config QVL.INI] [--socket PATH] [--start-timeout MS]\n"
                       "  defaults: $QVL_INI or ~/.config/qvl/QVL.INI; $QVL_ROUTER or a per-user socket\n");
  return 2;
}
constexpr const char *kHelp =
    "usage: qvlroute [--config QVL.INI] [--socket PATH] [--start-timeout MS]\n"
    "The command router: accepts clients and devices on one Unix socket, starts the device\n"
    "program of device n (key Program of [Device<n>], default serqvl beside qvlroute) on\n"
    "the first command for n, and routes one reply to each command. SIGTERM closes every\n"
    "device and exits.\n"
    "\n"
    "  --config QVL.INI    configuration (default $QVL_INI, else ~/.config/qvl/QVL.INI)\n"
    "  --socket PATH       socket to listen on (default $QVL_ROUTER, else\n"
    "                      $XDG_RUNTIME_DIR/qvl/router.sock or /tmp/qvl-UID/router.sock)\n"
    "  --start-timeout MS  a started device must register within MS ms (default 10000)\n"
    "  --help              show this text and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT; 1 the socket cannot be made; 2 usage error.\n";

} // namespace

int main(int argc, char **argv) {
  // When this returns a value, the request was answered and main exits with that value as its
  // status.
  if (auto rc = qvl::answerInfoRequest(argc, argv, "qvlroute", kHelp))
    return *rc;
  qvl::route::RouterOptions options;
  // Defaults are filled in first so that the options parsed below override them.
  options.socketPath = qvl::route::defaultSocketPath();
  options.iniPath = qvl::route::defaultIniPath();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option needs a value after it. A trailing option, an unknown argument, or a start
    // timeout that atoi reads as zero or less (for example "abc" or "-5") ends with usage. When an
    // option repeats, the last one wins.
    if ((arg == "--config" || arg == "--socket") && i + 1 < argc)
      (arg == "--config" ? options.iniPath : options.socketPath) = argv[++i];
    else if (arg == "--start-timeout" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
      options.startBudgetMs = static_cast<uint32_t>(std::atoi(argv[++i]));
    else
      return usage();
  }
  std::error_code ec;
  // Made absolute because the router passes both paths to the device programs it starts, through
  // QVL_INI and QVL_ROUTER.
  options.iniPath = std::filesystem::absolute(options.iniPath, ec).string();
  options.socketPath = std::filesystem::absolute(options.socketPath, ec).string();
  // The directory of the running executable, which is where a Program name without a slash is
  // looked for first.
  options.programDir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  qvl::route::Router router(options);
  // A socket that cannot be made exits with 1; otherwise the exit status is run's result.
  if (!router.listen())
    return 1;
  return router.run();
}
