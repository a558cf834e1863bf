// qvlroute --config QVL.INI --socket PATH
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "router/router.h"

namespace {
int usage() {
  std::fprintf(stderr, "usage: qvlroute [--config QVL.INI] [--socket PATH] [--start-timeout MS]\n"
                       "  defaults: $QVL_INI or ~/.config/qvl/QVL.INI; $QVL_ROUTER or a per-user socket\n");
  return 2;
}
} // namespace

int main(int argc, char **argv) {
  qvl::route::RouterOptions options;
  options.socketPath = qvl::route::defaultSocketPath();
  options.iniPath = qvl::route::defaultIniPath();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--config" || arg == "--socket") && i + 1 < argc)
      (arg == "--config" ? options.iniPath : options.socketPath) = argv[++i];
    else if (arg == "--start-timeout" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
      options.startBudgetMs = static_cast<uint32_t>(std::atoi(argv[++i]));
    else
      return usage();
  }
  std::error_code ec;
  options.iniPath = std::filesystem::absolute(options.iniPath, ec).string();
  options.socketPath = std::filesystem::absolute(options.socketPath, ec).string();
  options.programDir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  qvl::route::Router router(options);
  if (!router.listen())
    return 1;
  return router.run();
}
