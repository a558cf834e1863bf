// Processes without CAP_SYS_ADMIN, as an ordinary user runs them: such a process is
// kept out of a tty another opener made exclusive, which a privileged one never is.
// Tests that run as root use these to see what users see.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qvl::test {

// Drops CAP_SYS_ADMIN from this process (effective and permitted). true when the
// process no longer has it.
inline bool dropAdminCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0)
    return false;
  const unsigned word = CAP_SYS_ADMIN / 32, bit = 1u << (CAP_SYS_ADMIN % 32);
  data[word].effective &= ~bit;
  data[word].permitted &= ~bit;
  data[word].inheritable &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

// Keeps CAP_SYS_ADMIN from every program this process starts from now on (root's
// programs get their capabilities from the bounding set). true when they will lack it.
inline bool startProgramsWithoutAdmin() {
  if (prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN) == 0)
    return true;
  return prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN) == 0;
}

} // namespace qvl::test
