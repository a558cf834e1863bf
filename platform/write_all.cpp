/*
 * Writes in a loop until all of the text is taken, retrying after EINTR. It returns false on an
 * error or a zero-length write.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace qvl {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

} // namespace qvl
