// The router's listening socket: made in a directory only its user can change, with
// owner-only permissions set on the socket itself rather than through its path.
#pragma once

#include <string>

namespace qvl::route {

// Checks that dir is a directory of the calling user, not a symbolic link, that group
// and others cannot write; creates it (0700) when it is missing. false with the reason.
bool secureDirectory(const std::string &dir, std::string &why);

// A non-blocking listening Unix socket at path (0600, in a secure directory; a stale
// socket there is replaced, anything else is left alone). -1 with the reason.
int listenAt(const std::string &path, std::string &why);

} // namespace qvl::route
