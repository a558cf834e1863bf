/*
 * Decides whether a Host header names this server. judgeHost() splits off the port and checks its
 * form, refuses characters no host name holds, and then compares the name with the connection's
 * local address, the loopback names and the configured names. Addresses are compared as 16-byte
 * values after parsing, so one address written in different ways still matches.
 */
#include "services/web/host_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

namespace qvl::web {
namespace {

// An address in one binary form: IPv4 as its IPv4-mapped IPv6 address.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseAddress(const std::string &text) {
  Address a{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool isLoopbackAddress(const Address &a) {
  static const Address kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) && a[10] == 0xff &&
                a[11] == 0xff;
  // ::1 and every 127.x.x.x address count as loopback.
  return a == kV6Loopback || (mapped && a[12] == 127);
}

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text)
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

} // namespace

HostVerdict judgeHost(std::string_view host, const std::string &localAddress, const std::vector<std::string> &names) {
  // Split off the port: after the closing bracket of an IPv6 address, else after the
  // only colon.
  std::string_view name = host, port;
  // "[::1]:8080" gives the name "[::1]" and the port "8080"; "[::1]x" and "[::1]:" are malformed.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos)
      return HostVerdict::Malformed;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return HostVerdict::Malformed;
      port = rest.substr(1);
      if (port.empty())
        return HostVerdict::Malformed;
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    // Without brackets the first colon starts the port, so a bare IPv6 address such as ::1 leaves
    // an empty name, or a port with colons, and is malformed.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty())
      return HostVerdict::Malformed;
  }
  // The port only needs to be up to five digits; its value is not checked, so 99999 passes.
  if (name.empty() || port.size() > 5)
    return HostVerdict::Malformed;
  for (char c : port)
    if (c < '0' || c > '9')
      return HostVerdict::Malformed;
  for (char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '@' || c == '\\')
      return HostVerdict::Malformed;

  std::string wanted = lower(name);
  // The name is known to be non-empty here; brackets are removed only for parsing.
  std::string bare = wanted.front() == '[' ? wanted.substr(1, wanted.size() - 2) : wanted;
  auto asked = parseAddress(bare);
  if (wanted.front() == '[' && !(asked && bare.find(':') != std::string::npos))
    return HostVerdict::Malformed; // brackets hold an IPv6 address and nothing else
  auto local = parseAddress(localAddress);

  if (asked && local && *asked == *local)
    return HostVerdict::Served;
  if (local && isLoopbackAddress(*local)) {
    if (wanted == "localhost")
      return HostVerdict::Served;
    // On a loopback connection both loopback literals are served, while any other 127.x address is
    // served only when it is the local address itself.
    if (asked && (*asked == *parseAddress("127.0.0.1") || *asked == *parseAddress("::1")))
      return HostVerdict::Served;
  }
  for (auto &n : names) {
    if (n == wanted)
      return HostVerdict::Served;
    // A configured name matches as text first, then as an address with brackets removed, so a
    // configured "[::1]" also serves a Host of "[0:0::1]".
    std::string nb = !n.empty() && n.front() == '[' ? n.substr(1, n.size() - 2) : n;
    auto configured = parseAddress(nb);
    if (asked && configured && *asked == *configured)
      return HostVerdict::Served;
  }
  return HostVerdict::NotServed;
}

} // namespace qvl::web
