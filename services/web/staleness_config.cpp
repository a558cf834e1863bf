/*
 * Reads the [Web] stale bounds from an ini file, or from the QVL.INI the router finds, falling
 * back to default bounds.
 */
#include "services/web/staleness_config.h"

#include <cstdio>
#include <mutex>

#include "platform/ini.h"
#include "qvl/qvlroute.h"

namespace qvl::web {

std::optional<services::StaleBounds> readWebStaleBounds(const std::string &iniPath, std::string &error) {
  return services::StaleBounds::read(IniFile::load(iniPath), "Web", error);
}

services::StaleBounds webStaleBounds() {
  char path[260] = "";
  GetQVLINIPath(path, sizeof path);
  std::string error;
  if (auto bounds = readWebStaleBounds(path, error))
    return *bounds;
  // Reported once a process, however often the bounds are read.
  static std::once_flag reported;
  std::call_once(reported, [&] { std::fprintf(stderr, "qvlweb: %s [Web]: %s (default bounds)\n", path, error.c_str()); });
  return {};
}

} // namespace qvl::web
