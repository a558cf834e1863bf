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

// What a service manager handed over (LISTEN_PID, LISTEN_FDS: descriptors from 3 on).
enum class Activation {
  None,     // nothing for this process: listen on a path of our own
  Taken,    // fd is the listening socket, path its name
  Unusable, // handed over but not one listening Unix stream socket with a name: why
};

// Takes the listening socket a service manager handed over, made non-blocking and
// close-on-exec; the LISTEN_* variables are removed so device programs do not see them.
Activation takeActivatedListener(int &fd, std::string &path, std::string &why);

} // namespace qvl::route
