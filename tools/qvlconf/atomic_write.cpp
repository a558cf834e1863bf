/*
 * Replaces a file whole and lets edits take turns on it. replaceFile resolves the path, writes the
 * text to a temporary file in the same directory and gives it the old file's mode. It then flushes
 * the file, renames it over the target and flushes the directory. Any failure before the rename
 * unlinks the temporary file and returns a message. EditLock locks whichever file the path names
 * once the lock is granted, and tries again when a replace swapped the file while it waited.
 */
#include "tools/qvlconf/atomic_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qvl::tools {

std::string replaceFile(const std::string &path, const std::string &text) {
  char real[PATH_MAX];
  // Resolving first means a symbolic link stays a link and its target is replaced; when resolution
  // fails, as for a file not yet there, the path is used as given.
  std::string target = ::realpath(path.c_str(), real) ? std::string(real) : path;
  struct stat st {};
  // A file created fresh gets 0644; an existing one passes on only its permission bits.
  mode_t mode = 0644;
  if (::stat(target.c_str(), &st) == 0)
    mode = st.st_mode & 07777;
  size_t slash = target.rfind('/');
  // The directory is fsynced after the rename: "/etc/qvl.ini" gives "/" because slash is 0,
  // "a/b.ini" gives "a", and a bare name gives ".".
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // The temporary file sits in the target's directory so the rename stays within one filesystem;
  // for "a/b.ini" the pattern is "a/.b.ini.XXXXXX".
  std::string pattern =
      (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + name + ".XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  int fd = ::mkstemp(temp.data());
  if (fd < 0)
    return "cannot write beside " + target + ": " + std::strerror(errno);
  auto fail = [&](const char *what) {
    std::string why = std::string(what) + " " + temp.data() + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temp.data());
    return why;
  };
  size_t done = 0;
  // write may take only part of the text, so the loop resumes at done; a zero return counts as
  // failure so the loop cannot spin.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return fail("cannot write");
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0)
    return fail("cannot set the mode of");
  if (::fsync(fd) != 0)
    return fail("cannot flush");
  if (::close(fd) != 0) {
    std::string why = std::string("cannot close ") + temp.data() + ": " + std::strerror(errno);
    ::unlink(temp.data());
    return why;
  }
  if (::rename(temp.data(), target.c_str()) != 0) {
    std::string why = "cannot replace " + target + ": " + std::strerror(errno);
    ::unlink(temp.data());
    return why;
  }
  // The rename itself reaches the disk with the directory.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

EditLock::EditLock(const std::string &path) {
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr)
      return;
    int fd = ::open(real, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    while (::flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) {
        ::close(fd);
        return;
      }
    // The file the path names now must be the one locked: an edit that held the lock
    // meanwhile has put a new file in its place.
    struct stat locked{}, named{};
    // Comparing the device and inode of the open descriptor with those the path names now detects
    // a replace made while this one waited; the loop then locks the new file.
    if (::fstat(fd, &locked) == 0 && ::stat(real, &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

EditLock::~EditLock() {
  if (fd_ >= 0)
    ::close(fd_);
}

} // namespace qvl::tools
