// Where COM<n> lives: $QVL_PORTS/COM<n> when that entry exists (QVL_PORTS defaults to
// /etc/qvl/ports), otherwise /dev/ttyS<n-1>.
#pragma once

#include <string>

namespace qvl::comm {

inline constexpr const char *kDefaultPortsDir = "/etc/qvl/ports";

// Empty for a number that names no port (below 1).
std::string portPath(int port);

} // namespace qvl::comm
