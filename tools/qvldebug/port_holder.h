// Which process holds a serial port: devices lock their ports with flock, and the
// kernel lists every such lock in /proc/locks with the holder's process id.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qvl::tools {

struct PortHolder {
  pid_t pid = 0;
  std::string program; // the process's command name ("serqvl"), empty when unknown
};

// The process holding an flock on the file `path` leads to (links followed); nullopt
// when none does or the file does not exist.
std::optional<PortHolder> portHolder(const std::string &path);

} // namespace qvl::tools
