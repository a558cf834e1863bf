// The token file: who may do more than read. One line per token, "NAME ROLE sha256:HEX",
// the SHA-256 of the token and never the token itself (a token is 32 random bytes in hex,
// shown once when it is made). '#' starts a comment line. A file that holds nothing but
// one bare token of 64 hex digits (the form of earlier versions) reads as that token,
// named "owner", with the engineer's role.
//
// The file must be a regular file of this user that no one else may read or write (0600),
// in a directory of this user that no one else may enter (0700); it is refused otherwise.
// It is changed only by writing a new file beside it and renaming it over the old one.
#pragma once

#include <sys/types.h>

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/web/roles.h"

namespace qvl::web {

using Digest = std::array<unsigned char, 32>;

struct TokenEntry {
  std::string name;
  Role role = Role::kViewer;
  Digest hash{};
};

// What identifies one version of the file: a rename gives a new inode, an edit in
// place a new time or size.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  bool operator==(const FileStamp &o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
  }
};

enum class TokenFileRead { Read, Absent, Refused };

// Reads the file. Absent when there is none; Refused, with the reason in error, when it
// or its directory is not safe as above or a line does not read (the line is named).
// stamp, when given, is set to the version read.
TokenFileRead readTokenFile(const std::string &path, std::vector<TokenEntry> &entries, std::string &error,
                            FileStamp *stamp = nullptr);

// The version of the file now; nullopt when there is none.
std::optional<FileStamp> stampOf(const std::string &path);

// Makes the directories (0700) and a file with a comment line alone, unless it exists;
// false with error when it cannot.
bool createTokenFile(const std::string &path, std::string &error);

// Replaces the file's lines with entries: a new file (0600) in the same directory,
// written, synced and renamed over the old one, so that a crash leaves the old file or
// the new one, never half of one.
bool writeTokenFile(const std::string &path, const std::vector<TokenEntry> &entries, std::string &error);

// 1 to 32 letters, digits, '.', '_' or '-'.
bool validTokenName(std::string_view name);

// 32 random bytes in hex; false when the system gives no random bytes.
bool makeToken(std::string &token);

Digest sha256(std::string_view text);

// The token of an "Authorization: Bearer TOKEN" header (the scheme in any case, blanks
// after it); nullopt when the header is not of that form.
std::optional<std::string_view> bearerToken(std::string_view header);

// The entry whose hash is the token's. Every entry is compared, each in time that does
// not depend on where the hashes differ.
const TokenEntry *findToken(const std::vector<TokenEntry> &entries, std::string_view token);

} // namespace qvl::web
