// The token that writes and commands need. It is made on first start (32 random bytes
// in hex) in a file only its owner may read, and read from there afterwards.
#pragma once

#include <string>
#include <string_view>

namespace qvl::web {

// Reads the token from path, or makes it (and the owner-only directory) when the file
// is absent. false with a message in error when the file cannot be made or read, is
// not a regular file of this user, or others may read or write it.
bool loadOrCreateToken(const std::string &path, std::string &token, std::string &error);

// "Bearer TOKEN" (the scheme in any case) compared with the token in time that does not
// depend on where they differ.
bool bearerMatches(std::string_view header, std::string_view token);

} // namespace qvl::web
