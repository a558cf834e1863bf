// Where COM<n> lives: $QVL_PORTS/COM<n> when that entry exists (QVL_PORTS defaults to
// /etc/qvl/ports), otherwise /dev/ttyS<n-1>. An entry that is a symbolic link whose
// target text is "tcp:HOST:PORT" or "rfc2217:HOST:PORT" names a serial gateway instead
// of a tty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvl::comm {

inline constexpr const char *kDefaultPortsDir = "/etc/qvl/ports";

// Empty for a number that names no port (below 1).
std::string portPath(int port);

struct GatewayAddress {
  enum class Protocol { Raw, ComPort } protocol = Protocol::Raw; // tcp: or rfc2217:
  std::string host; // a name, an IPv4 address, or an IPv6 address (written in brackets)
  uint16_t port = 0;
};

enum class GatewayText { NotGateway, Valid, Malformed };

// Reads "tcp:HOST:PORT" or "rfc2217:HOST:PORT" (IPv6 as "[ADDR]"; PORT 1 to 65535 in
// decimal). Text with another prefix is NotGateway; a gateway prefix with a bad host or
// port is Malformed.
GatewayText parseGatewayAddress(std::string_view text, GatewayAddress &out);

// The gateway a ports-directory entry names, from its link target text. NotGateway for a
// missing entry or a link to anything else.
GatewayText gatewayOf(const std::string &entry, GatewayAddress &out);

} // namespace qvl::comm
