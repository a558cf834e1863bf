// The system calls the port code makes, behind one replaceable table, so that tests can
// inject line errors, modem lines, unplugging and failures that a pseudo-terminal cannot
// show. Every slot follows its libc namesake: -1 with errno set on failure.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace qvl::comm {

struct SysCalls {
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  ssize_t (*read)(int fd, void *buffer, size_t size);
  ssize_t (*write)(int fd, const void *bytes, size_t size);
  int (*flock)(int fd, int operation);
  int (*poll)(pollfd *fds, nfds_t count, int timeoutMs);
  int (*fcntl)(int fd, int command, int argument);
  int (*fstat)(int fd, struct stat *st);
  int (*dup3)(int fd, int target, int flags);
  // Monotonic milliseconds (not a libc call; here so tests can run write time-outs).
  uint64_t (*nowMs)();
};

// The table of the real calls.
const SysCalls &realSysCalls();

} // namespace qvl::comm
