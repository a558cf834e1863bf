// Opening a file whose contents will be run (the vendor board library): the file and
// every directory on its path must be beyond the reach of other users, and what is
// checked is the very file that is used.
#pragma once

#include <string>

namespace qvl::gpib {

// Opens the file at the absolute path for reading and returns its descriptor, or -1 and
// an error text. The path is walked one name at a time from the root, each directory
// opened without following links and checked through its descriptor:
// - every directory belongs to root or this user and only its owner may write to it
//   (a directory with the sticky bit, such as /tmp, may be writable by all);
// - a symbolic link on the way is followed only when it belongs to root or this user
//   (its directory having passed the checks);
// - the file itself is opened with O_NOFOLLOW and must be a regular file that belongs to
//   root or this user and that neither group nor others may write.
int openTrustedFile(const std::string &path, std::string &error);

} // namespace qvl::gpib
