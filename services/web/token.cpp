/*
 * Reads, checks and rewrites the token file and matches bearer tokens against it. readTokenFile
 * opens the file without following links and refuses it unless it and its directory belong to this
 * user and are closed to others; it then parses the lines into entries. createTokenFile and
 * writeTokenFile make the directories first, and a change is written to a new file that is renamed
 * over the old one. Tokens are made from getrandom bytes, and only their SHA-256 is kept, so a
 * request's token is hashed and checked against every entry.
 */
#include "services/web/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qvl::web {
namespace {

// 32 random bytes give a token of 64 hex digits, the length bareToken checks for.
constexpr size_t kTokenBytes = 32;
constexpr off_t kMaxFileSize = 1024 * 1024; // about ten thousand tokens
constexpr std::string_view kHashPrefix = "sha256:";
// Every file written starts with this comment line, which parseLines skips.
constexpr const char *kHeading = "# qvlweb tokens, one a line: NAME ROLE sha256:HEX (qvlweb token add|revoke|list)\n";

std::string sysError(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Two lowercase digits per byte, high nibble first: 171 gives "ab".
std::string hex(const unsigned char *bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Needs exactly two digits per byte, in either case: 64 digits fill a 32-byte digest, and any
// other length or a non-hex digit is refused.
bool readDigest(std::string_view text, Digest &out) {
  if (text.size() != out.size() * 2)
    return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// Makes the missing directories from the outermost down, each 0700. An existing path stops the
// recursion, and EEXIST is accepted for one made meanwhile by another process.
bool makeDirectories(const std::filesystem::path &dir, std::string &error) {
  if (dir.empty() || std::filesystem::exists(dir))
    return true;
  if (!makeDirectories(dir.parent_path(), error))
    return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = sysError("cannot make the directory", dir.string());
    return false;
  }
  return true;
}

std::string directoryOf(const std::string &path) {
  auto dir = std::filesystem::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

// The directory must be this user's and closed to everyone else: otherwise another
// user could rename a file of their own into its place.
bool safeDirectory(const std::string &path, std::string &error) {
  std::string dir = directoryOf(path);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    error = sysError("cannot look at the directory", dir);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    error = "the directory " + dir + " of the token file is not a directory of this user";
    return false;
  }
  // Any group or other bit refuses it, so 0750 is refused and 0700 passes.
  if ((st.st_mode & 077) != 0) {
    error = "the directory " + dir + " of the token file may be entered by others (chmod 700 it)";
    return false;
  }
  return true;
}

// Strips a trailing '\r' too, so a file saved with CRLF line ends reads the same.
std::string trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    line.remove_prefix(1);
  return std::string(line);
}

// Runs of spaces and tabs separate the words, so "a  b\tc" gives three.
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string::npos)
      break;
    size_t end = line.find_first_of(" \t", start);
    out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  return out;
}

bool bareToken(const std::string &word) {
  if (word.size() != kTokenBytes * 2)
    return false;
  for (char c : word)
    if (hexDigit(c) < 0)
      return false;
  return true;
}

// The lines of the file; false with error naming the first line that does not read.
bool parseLines(const std::string &text, const std::string &path, std::vector<TokenEntry> &entries,
                std::string &error) {
  entries.clear();
  // Blank and '#' lines are dropped here, but each kept line carries its number in the file for
  // the error message.
  std::vector<std::pair<size_t, std::string>> lines; // number, text
  size_t number = 0, at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = trimmed(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
    ++number;
    at = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line[0] != '#')
      lines.emplace_back(number, line);
  }
  // A bare token alone is hashed here; as a one-word line it would otherwise fail the three-word
  // check below.
  if (lines.size() == 1 && bareToken(lines[0].second)) {
    entries.push_back(TokenEntry{"owner", Role::kEngineer, sha256(lines[0].second)});
    return true;
  }
  for (auto &[n, line] : lines) {
    auto w = words(line);
    auto where = "the token file " + path + ", line " + std::to_string(n) + ": ";
    if (w.size() != 3) {
      error = where + "not NAME ROLE sha256:HEX";
      return false;
    }
    TokenEntry e;
    auto role = parseRole(w[1]);
    if (!validTokenName(w[0])) {
      error = where + "the name is not 1 to 32 letters, digits, '.', '_' or '-'";
      return false;
    }
    if (!role) {
      error = where + "the role is not viewer, operator or engineer";
      return false;
    }
    if (w[2].compare(0, kHashPrefix.size(), kHashPrefix) != 0 ||
        !readDigest(std::string_view(w[2]).substr(kHashPrefix.size()), e.hash)) {
      error = where + "the hash is not sha256: and 64 hex digits";
      return false;
    }
    // Names are unique within the file; add likewise refuses a name already there.
    for (auto &other : entries)
      if (other.name == w[0]) {
        error = where + "the name " + w[0] + " is there twice";
        return false;
      }
    e.name = w[0];
    e.role = *role;
    entries.push_back(std::move(e));
  }
  return true;
}

} // namespace

TokenFileRead readTokenFile(const std::string &path, std::vector<TokenEntry> &entries, std::string &error,
                            FileStamp *stamp) {
  // O_NOFOLLOW makes a symbolic link fail to open, so it is refused. O_NONBLOCK keeps the open
  // from waiting on a FIFO, which fstat then refuses as not regular.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT)
    return TokenFileRead::Absent;
  if (fd < 0) {
    error = sysError("cannot open the token file", path);
    return TokenFileRead::Refused;
  }
  struct stat st;
  // The checks use the opened descriptor, so they judge the very file that is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    error = "the token file " + path + " is not a regular file of this user";
    return TokenFileRead::Refused;
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    error = "the token file " + path + " may be read or written by others (chmod 600 it)";
    return TokenFileRead::Refused;
  }
  if (!safeDirectory(path, error)) {
    close(fd);
    return TokenFileRead::Refused;
  }
  // The size cap bounds the read; the loop below also stops at 1 MiB should the file grow after
  // fstat.
  if (st.st_size > kMaxFileSize) {
    close(fd);
    error = "the token file " + path + " is larger than 1 MiB";
    return TokenFileRead::Refused;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = sysError("cannot read the token file", path);
      close(fd);
      return TokenFileRead::Refused;
    }
    if (n == 0 || text.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileSize))
      break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!parseLines(text, path, entries, error))
    return TokenFileRead::Refused;
  // The stamp is of the state fstat saw, and is set only when the lines parsed.
  if (stamp)
    *stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return TokenFileRead::Read;
}

// lstat, so a link at the path is stamped as the link itself, not its target.
std::optional<FileStamp> stampOf(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// An existing file is left as it is and counts as success; O_EXCL with O_NOFOLLOW makes the create
// fail rather than reuse anything already at the path.
bool createTokenFile(const std::string &path, std::string &error) {
  if (!makeDirectories(std::filesystem::path(path).parent_path(), error) || !safeDirectory(path, error))
    return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST)
    return true;
  if (fd < 0) {
    error = sysError("cannot make the token file", path);
    return false;
  }
  size_t n = std::strlen(kHeading);
  bool ok = write(fd, kHeading, n) == static_cast<ssize_t>(n);
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (!ok) {
    error = sysError("cannot write the token file", path);
    // A half-written file is removed so the next call starts fresh.
    unlink(path.c_str());
  }
  return ok;
}

bool writeTokenFile(const std::string &path, const std::vector<TokenEntry> &entries, std::string &error) {
  if (!makeDirectories(std::filesystem::path(path).parent_path(), error) || !safeDirectory(path, error))
    return false;
  std::string text = kHeading;
  for (auto &e : entries)
    text += e.name + " " + roleName(e.role) + " " + std::string(kHashPrefix) + hex(e.hash.data(), e.hash.size()) + "\n";
  std::string temp = path + ".XXXXXX";
  // The temporary name sits in the same directory, so the rename below stays within one file
  // system.
  int fd = mkostemp(temp.data(), O_CLOEXEC); // mode 0600
  if (fd < 0) {
    error = sysError("cannot make a new token file beside", path);
    return false;
  }
  // fchmod sets 0600 whatever mode the file was created with.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  // Writes until all is done, retrying after a signal; a write of 0 bytes counts as failure, so
  // the loop cannot spin.
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok)
      done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // Renames only after the data is synced and the descriptor closed, so the path names either the
  // old file or the whole new one.
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    error = sysError("cannot write the token file", path);
    unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool validTokenName(std::string_view name) {
  if (name.empty() || name.size() > 32)
    return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
      return false;
  return true;
}

// getrandom may return fewer bytes than asked or be interrupted, so it is called until all 32
// arrive; the raw bytes are wiped once hex-encoded.
bool makeToken(std::string &token) {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  token = hex(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return true;
}

Digest sha256(std::string_view text) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), d.data());
  return d;
}

std::optional<std::string_view> bearerToken(std::string_view header) {
  // The scheme's name is case-insensitive; one or more blanks separate it from the token.
  constexpr std::string_view kScheme = "bearer";
  // The scheme must be followed at once by a space: "Bearer abc" gives "abc", while "Bearerabc"
  // and "Bearer" alone give nullopt.
  if (header.size() <= kScheme.size() || header[kScheme.size()] != ' ')
    return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i])
      return std::nullopt;
  std::string_view given = header.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ')
    given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ')
    given.remove_suffix(1);
  if (given.empty())
    return std::nullopt;
  return given;
}

const TokenEntry *findToken(const std::vector<TokenEntry> &entries, std::string_view token) {
  Digest given = sha256(token);
  const TokenEntry *found = nullptr;
  // The loop does not stop at the first match, so its time does not tell how far down a match is;
  // the first match is the one returned.
  for (auto &e : entries)
    if (CRYPTO_memcmp(given.data(), e.hash.data(), given.size()) == 0 && !found)
      found = &e;
  return found;
}

} // namespace qvl::web
