/*
 * Finds the process holding an flock on a file. It stats the path, then compares the file's device
 * major and minor numbers and its inode with each FLOCK line of /proc/locks. The first line that
 * matches gives the pid, and /proc/<pid>/comm gives the program name.
 */
#include "tools/qvldebug/port_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvl::tools {

std::optional<PortHolder> portHolder(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:19:4 0 EOF"; a waiter's line has "->" after
    // the number.
    std::istringstream in(line);
    std::string number, kind, mode, access, id;
    in >> number >> kind;
    // On a waiter's line "->" stands where the kind would be, so the line is skipped before its
    // other fields are read.
    if (kind == "->")
      continue;
    in >> mode >> access >> id;
    std::string where;
    in >> where;
    if (kind != "FLOCK")
      continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The location field holds major and minor in hex and the inode in decimal; a line that does
    // not parse as all three is skipped.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
      continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino)
      continue;
    PortHolder holder;
    holder.pid = static_cast<pid_t>(std::strtol(id.c_str(), nullptr, 10));
    std::ifstream comm("/proc/" + id + "/comm");
    // If comm cannot be opened, getline fails and program stays empty.
    std::getline(comm, holder.program);
    return holder;
  }
  return std::nullopt;
}

} // namespace qvl::tools
