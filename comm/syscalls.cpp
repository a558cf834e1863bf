/*
 * Fills the SysCalls table with the real system calls; SerialPorts uses it by default and can be
 * handed another table instead.
 */
#include "comm/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace qvl::comm {
namespace {

// open, ioctl and fcntl are variadic, so fixed-signature wrappers take their place in the table.
int sysOpen(const char *path, int flags) { return ::open(path, flags); }
int sysIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int sysFcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }
uint64_t sysNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic milliseconds: 2 s and 345678901 ns give 2345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

const SysCalls kReal = {sysOpen, ::close, sysIoctl, ::read, ::write, ::flock, ::poll, sysFcntl, ::fstat, ::dup3,
                        sysNowMs};

} // namespace

const SysCalls &realSysCalls() { return kReal; }

} // namespace qvl::comm
