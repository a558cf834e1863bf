#include "services/web/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qvl::web {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kMinTokenLength = 16;

std::string sysError(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + std::strerror(errno);
}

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
  static const char kHex[] = "0123456789abcdef";
  token.clear();
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return true;
}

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

} // namespace

bool loadOrCreateToken(const std::string &path, std::string &token, std::string &error) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!makeDirectories(std::filesystem::path(path).parent_path(), error))
      return false;
    if (!makeToken(token)) {
      error = "no random bytes for the token";
      return false;
    }
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error = sysError("cannot make the token file", path);
      return false;
    }
    std::string line = token + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = fsync(fd) == 0 && ok;
    close(fd);
    if (!ok) {
      error = sysError("cannot write the token file", path);
      unlink(path.c_str());
    }
    return ok;
  }
  if (fd < 0) {
    error = sysError("cannot open the token file", path);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    error = "the token file " + path + " is not a regular file of this user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    error = "the token file " + path + " may be read or written by others (chmod 600 it)";
    return false;
  }
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) {
    error = sysError("cannot read the token file", path);
    return false;
  }
  token.assign(buf, static_cast<size_t>(n));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  bool printable = true;
  for (char c : token)
    printable = printable && c > ' ' && c < 127;
  if (token.size() < kMinTokenLength || !printable) {
    error = "the token file " + path + " holds no usable token (at least 16 printable characters)";
    return false;
  }
  return true;
}

bool bearerMatches(std::string_view header, std::string_view token) {
  // The scheme's name is case-insensitive; one or more blanks separate it from the token.
  constexpr std::string_view kScheme = "bearer";
  if (token.empty() || header.size() <= kScheme.size() || header[kScheme.size()] != ' ')
    return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i])
      return false;
  std::string_view given = header.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ')
    given.remove_prefix(1);
  if (given.size() != token.size())
    return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

} // namespace qvl::web
