// Which Host headers the server answers. A page on another site can make a browser send
// requests here under that site's name (DNS rebinding); such a request names a host
// this server does not stand for, so it is refused before anything reads a device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::web {

enum class HostVerdict { Served, NotServed, Malformed };

// Judges a Host header (name or address, an IPv6 address in brackets, an optional
// port) for a connection that arrived on localAddress (its local address as text:
// "127.0.0.1", "::1", "192.0.2.7"). Served are: that address, the loopback names
// (localhost, 127.0.0.1, [::1]) when it is a loopback address, and the configured
// names (lower case, as settings keep them). Names compare without regard to case,
// addresses by value; the port is not judged (a tunnel may change it).
HostVerdict judgeHost(std::string_view host, const std::string &localAddress, const std::vector<std::string> &names);

} // namespace qvl::web
