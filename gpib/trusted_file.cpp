/*
 * Walks an absolute path one name at a time from "/", holding each directory as an O_PATH
 * descriptor and examining the next name relative to it, so every check is made on the object the
 * next step then opens. Symbolic links are expanded in place: the target's names go to the front
 * of the queue, and an absolute target restarts from a freshly checked root. The last name is
 * opened read-only, checked through its own descriptor and handed to the caller. Descriptor owns
 * each open fd, so every early return closes what the walk holds.
 */
#include "gpib/trusted_file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qvl::gpib {

namespace {

// Bounds the links expanded in one walk, so a link loop ends in an error instead of refilling the
// queue forever.
constexpr int kMaxLinks = 40;

class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  // Hands the fd out without closing it; the final file leaves the walk this way.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

// Accepts root or the process's effective user.
bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The names of a path in order, without empty names and ".".
std::deque<std::string> namesOf(const std::string &path) {
  std::deque<std::string> names;
  size_t start = 0;
  // The `<=` takes the name after the last slash. For example, "/usr//lib/./x" yields "usr",
  // "lib", "x", and a trailing slash adds nothing.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    std::string name = path.substr(start, slash - start);
    if (!name.empty() && name != ".")
      names.push_back(name);
    start = slash + 1;
  }
  return names;
}

// Checks an opened directory; the reason it fails, or empty.
std::string untrustedDirectory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::strerror(errno);
  if (!S_ISDIR(st.st_mode))
    return "not a directory";
  if (!trustedOwner(st.st_uid))
    return "a directory that belongs to another user";
  // Group- or other-writable is allowed only with the sticky bit, which stops other users from
  // renaming or removing entries they do not own.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return "a directory that others may change";
  return "";
}

Descriptor openRoot(std::string &error) {
  // O_PATH needs no read permission; the descriptor serves only fstat and the *at calls.
  Descriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string why = root.get() < 0 ? std::strerror(errno) : untrustedDirectory(root.get());
  if (!why.empty()) {
    error = "/: " + why;
    root.reset();
  }
  return root;
}

} // namespace

int openTrustedFile(const std::string &path, std::string &error) {
  if (path.empty() || path[0] != '/') {
    error = "not an absolute path";
    return -1;
  }
  std::deque<std::string> names = namesOf(path);
  Descriptor dir = openRoot(error);
  if (dir.get() < 0)
    return -1;
  std::string walked; // the directories passed so far, for messages
  int links = 0;
  while (!names.empty()) {
    std::string name = names.front();
    names.pop_front();
    std::string here = walked + "/" + name;
    struct stat st {};
    // Without following links, so a link is seen as itself and its owner can be checked.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      error = here + ": " + std::strerror(errno);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid)) {
        error = here + ": a link that belongs to another user";
        return -1;
      }
      if (++links > kMaxLinks) {
        error = here + ": too many links";
        return -1;
      }
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target);
      // readlinkat does not terminate the text, and a full buffer may hold a cut-off target, so
      // both cases are refused.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        error = here + ": unreadable link";
        return -1;
      }
      std::string to(target, static_cast<size_t>(n));
      std::deque<std::string> more = namesOf(to);
      // With "y" remaining and a link whose target is "../lib64/z", the queue becomes "..",
      // "lib64", "z", "y". A relative target resolves from the link's own directory, which dir
      // still holds.
      names.insert(names.begin(), more.begin(), more.end());
      if (to[0] == '/') {
        dir = openRoot(error);
        if (dir.get() < 0)
          return -1;
        walked.clear();
      }
      continue;
    }
    // The last name must be the file; every earlier name must be a directory.
    if (names.empty()) {
      // O_NONBLOCK: a FIFO put in place of the file must not hold the open.
      Descriptor file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
        error = here + ": " + std::strerror(errno);
        return -1;
      }
      if (!S_ISREG(st.st_mode)) {
        error = here + ": not a regular file";
        return -1;
      }
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !trustedOwner(st.st_uid)) {
        error = here + ": may be changed by others";
        return -1;
      }
      return file.release();
    }
    // Reopened rather than trusting the fstatat result, so the checks below run on the descriptor
    // actually kept.
    Descriptor next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string why = next.get() < 0 ? std::strerror(errno) : untrustedDirectory(next.get());
    if (!why.empty()) {
      error = here + ": " + why;
      return -1;
    }
    dir.reset(next.release());
    walked = here;
  }
  // Reached when no names remain, as for "/" or a link whose target is "/".
  error = "names no file";
  return -1;
}

} // namespace qvl::gpib
