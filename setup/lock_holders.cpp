#include "setup/lock_holders.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qvl::setup {

namespace {

struct ProcessStat {
  char state = '?';
  uint64_t started = 0;
};

// The state letter and the start time from /proc/<pid>/stat; false when there is none.
bool readStat(int32_t pid, ProcessStat &out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text))
    return false;
  // "pid (command) state ppid ...": the command may hold blanks and parentheses, so
  // the fields are counted from the last ')'. The start time is field 22.
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return false;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 3)
      out.state = field[0];
    if (number == 22) {
      out.started = std::strtoull(field.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

} // namespace

LockHolder currentProcess() {
  LockHolder holder{static_cast<int32_t>(::getpid()), 0};
  ProcessStat stat;
  if (readStat(holder.pid, stat))
    holder.started = stat.started;
  return holder;
}

bool holderAlive(const LockHolder &holder) {
  if (holder.pid <= 0)
    return false;
  if (::kill(holder.pid, 0) != 0 && errno != EPERM)
    return false;
  ProcessStat stat;
  if (!readStat(holder.pid, stat))
    return true; // it exists, and nothing more can be learnt: never free a live holder's lock
  if (stat.state == 'Z' || stat.state == 'X')
    return false;
  return holder.started == 0 || stat.started == holder.started;
}

} // namespace qvl::setup
