#include "comm/port_path.h"

#include <sys/stat.h>

#include <cstdlib>

namespace qvl::comm {

std::string portPath(int port) {
  if (port < 1) return {};
  const char *dir = std::getenv("QVL_PORTS");
  if (dir == nullptr || *dir == '\0') dir = kDefaultPortsDir;
  std::string mapped = std::string(dir) + "/COM" + std::to_string(port);
  // The entry counts even when it is a dangling link: then the open reports ENOENT for
  // the mapped name rather than silently reaching for a different device.
  struct stat st{};
  if (::lstat(mapped.c_str(), &st) == 0) return mapped;
  return "/dev/ttyS" + std::to_string(port - 1);
}

} // namespace qvl::comm
