#include "comm/port_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qvl::comm {

std::string portPath(int port) {
  if (port < 1) return {};
  const char *dir = std::getenv("QVL_PORTS");
  if (dir == nullptr || *dir == '\0') dir = kDefaultPortsDir;
  std::string mapped = std::string(dir) + "/COM" + std::to_string(port);
  // The entry counts even when it is a dangling link: then the open reports ENOENT for
  // the mapped name rather than silently reaching for a different device. (A gateway
  // entry is such a link.)
  struct stat st{};
  if (::lstat(mapped.c_str(), &st) == 0) return mapped;
  return "/dev/ttyS" + std::to_string(port - 1);
}

namespace {

constexpr size_t kHostMax = 253;

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool ipv6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

} // namespace

GatewayText parseGatewayAddress(std::string_view text, GatewayAddress &out) {
  GatewayAddress a;
  if (text.substr(0, 4) == "tcp:") {
    a.protocol = GatewayAddress::Protocol::Raw;
    text.remove_prefix(4);
  } else if (text.substr(0, 8) == "rfc2217:") {
    a.protocol = GatewayAddress::Protocol::ComPort;
    text.remove_prefix(8);
  } else {
    return GatewayText::NotGateway;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return GatewayText::Malformed;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > 45) return GatewayText::Malformed;
    for (char c : host)
      if (!ipv6Char(c)) return GatewayText::Malformed;
  } else {
    // A name or dotted address; never something an option parser could take for a flag.
    if (host.empty() || host.size() > kHostMax || host.front() == '-') return GatewayText::Malformed;
    for (char c : host)
      if (!hostChar(c)) return GatewayText::Malformed;
  }
  if (port.empty() || port.size() > 5) return GatewayText::Malformed;
  uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return GatewayText::Malformed;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (number < 1 || number > 65535) return GatewayText::Malformed;
  a.host.assign(host);
  a.port = static_cast<uint16_t>(number);
  out = a;
  return GatewayText::Valid;
}

GatewayText gatewayOf(const std::string &entry, GatewayAddress &out) {
  char target[512];
  const ssize_t n = ::readlink(entry.c_str(), target, sizeof target);
  if (n <= 0) return GatewayText::NotGateway;
  const std::string_view text(target, static_cast<size_t>(n));
  if (static_cast<size_t>(n) < sizeof target) return parseGatewayAddress(text, out);
  // Too long for any address: a gateway text that long is malformed, anything else a path.
  GatewayAddress ignored;
  return parseGatewayAddress(text.substr(0, 16), ignored) == GatewayText::NotGateway ? GatewayText::NotGateway
                                                                                      : GatewayText::Malformed;
}

} // namespace qvl::comm
